import { Eye, EyeOff } from 'lucide-react';
import { useMemo, useRef, useState, type FormEvent } from 'react';
import { errorText, saveProvider, testProviderDraft } from '../../api/commands';
import type { Provider } from '../../api/types';
import { useApp } from '../../app/AppContext';
import { Dialog } from '../../components/Dialog';
import { Dropdown, SearchSelect } from '../../components/SearchSelect/SearchSelect';
import { Spinner } from '../../components/Spinner';
import { hasTranslation } from '../../i18n/translate';
import { useT } from '../../prefs/PreferencesProvider';
import { FormMessage, type Message } from '../catalog/FormMessage';
import { ProviderLogo } from './ProviderLogo';
import {
  API_TYPES, formatProviderError, isCustomPreset, normalizeApiType, PROVIDER_PRESETS, resolvePreset, testEndpoint,
  type ProviderPreset, type TestState,
} from './providers';

const presetName = (preset: ProviderPreset) => (isCustomPreset(preset.id) ? 'Custom' : preset.name);
const presetIdField = (preset: ProviderPreset) => (isCustomPreset(preset.id) ? 'custom' : preset.id);

/** The working copy a dialog opens with, and the text of its "Provider name" field. */
export function openProviderDraft(provider: Provider): { draft: Provider; idField: string } {
  const preset = resolvePreset(provider);
  const draft: Provider = {
    ...provider,
    name: provider.name || presetName(preset),
    preset: preset.id,
    api_type: normalizeApiType(provider.api_type),
    test_model: provider.test_model ?? '',
  };
  return { draft, idField: provider.id || presetIdField(preset) };
}

/** The settings a successful test vouches for: base URL, API type, kind, test model and the typed key. */
export function settingsFingerprint(draft: Provider, key: string): string {
  return JSON.stringify([draft.base_url.trim(), draft.api_type ?? '', draft.kind, (draft.test_model ?? '').trim(), key]);
}

/**
 * Creates a provider (opened on a record without id) or edits one. The typed
 * key lives only in this component's state: it is sent as `apiKey` and is
 * gone when the dialog closes.
 */
export function ProviderDialog({ provider, onTestStatus, onClose }: {
  provider: Provider;
  /** Receives the test states of an existing provider, under the id it was opened with. */
  onTestStatus: (providerId: string, state: TestState) => void;
  onClose: () => void;
}) {
  const t = useT();
  const { replaceSnapshot, showToast } = useApp();
  const creating = !provider.id;
  const originalId = creating ? undefined : provider.id;
  const opened = useMemo(() => openProviderDraft(provider), [provider]);
  const [draft, setDraft] = useState<Provider>(opened.draft);
  const [idField, setIdField] = useState(opened.idField);
  const [key, setKey] = useState('');
  const [showKey, setShowKey] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const [busy, setBusy] = useState<'test' | 'save' | null>(null);
  const [testedFingerprint, setTestedFingerprint] = useState<string | null>(null);
  const formRef = useRef<HTMLFormElement>(null);

  const report = (state: TestState) => {
    if (originalId !== undefined) onTestStatus(originalId, state);
    else if (state === 'error') onTestStatus('', state);
  };
  const update = (patch: Partial<Provider>) => setDraft((current) => ({ ...current, ...patch }));

  const record = (): Provider => {
    const id = idField.trim();
    return { ...draft, id, name: draft.name.trim() || id };
  };

  function choosePreset(id: string) {
    const preset = PROVIDER_PRESETS.find((p) => p.id === id);
    if (!preset) return;
    update({
      preset: preset.id, kind: preset.kind, base_url: preset.url, name: presetName(preset),
      api_type: preset.id === 'custom-anthropic' ? 'messages' : 'chat_completions', test_model: '',
    });
    if (creating) setIdField(presetIdField(preset));
    setMessage(null);
  }

  async function runTest() {
    if (busy || !formRef.current?.reportValidity()) return;
    if (!(draft.test_model ?? '').trim()) {
      setMessage({ text: t('Enter a test model'), error: true });
      report('error');
      return;
    }
    setTestedFingerprint(null);
    setBusy('test');
    setMessage(null);
    report('testing');
    const fingerprint = settingsFingerprint(draft, key);
    const sent = { ...record(), ...(originalId !== undefined ? { id: originalId } : {}) };
    try {
      await testProviderDraft(sent, key || null);
      setTestedFingerprint(fingerprint);
      setMessage({ text: t('Test request succeeded.'), error: false });
      report('success');
    } catch (error) {
      setMessage({ text: formatProviderError(errorText(error), t), error: true });
      report('error');
    } finally {
      setBusy(null);
    }
  }

  async function save(event?: FormEvent) {
    event?.preventDefault();
    if (busy || !formRef.current?.reportValidity()) return;
    setBusy('save');
    setMessage(null);
    try {
      const snapshot = await saveProvider({
        provider: record(),
        apiKey: key || null,
        addTestModel: creating && testedFingerprint !== null && testedFingerprint === settingsFingerprint(draft, key),
        originalId,
        creating,
      });
      replaceSnapshot(snapshot);
      onClose();
      showToast(t('Provider saved'));
    } catch (error) {
      setMessage({ text: t(errorText(error)), error: true });
      setBusy(null);
    }
  }

  const presetOptions = useMemo(() => {
    const recommended = PROVIDER_PRESETS.filter((p) => !isCustomPreset(p.id)).sort((a, b) => a.name.localeCompare(b.name, 'en'));
    const custom = PROVIDER_PRESETS.filter((p) => isCustomPreset(p.id));
    const option = (p: ProviderPreset, group: string) => ({
      value: p.id, label: hasTranslation(p.name) ? t(p.name) : p.name, keywords: [p.name, p.id, p.url], group, icon: <ProviderLogo iconKey={p.id} size={16} />,
    });
    return [...recommended.map((p) => option(p, t('Recommended'))), ...custom.map((p) => option(p, t('Custom')))];
  }, [t]);

  const keyPlaceholder = provider.has_api_key
    ? t('Leave blank to keep the stored credential.')
    : draft.kind === 'ollama' ? t('No API key required') : 'sk-…';
  const disabled = busy !== null;

  return (
    <Dialog
      open
      onClose={() => { if (!busy) onClose(); }}
      title={creating ? t('Create provider') : t('Edit provider')}
      description={creating ? t('Add a new upstream API provider.') : t('Update provider configuration.')}
      closeLabel={t('Close')}
      closeDisabled={disabled}
      dismissible={!disabled}
      closeOnOutsideClick={!disabled}
      className="catalog-dialog provider-dialog"
      footer={(
        <>
          <button type="button" className="button" disabled={disabled} onClick={() => void runTest()}>
            {busy === 'test' ? <><Spinner />{t('Testing…')}</> : t('Test')}
          </button>
          <button type="submit" form="provider-dialog-form" className="button button--primary" disabled={disabled}>
            {t('Save provider')}
          </button>
        </>
      )}
    >
      <form id="provider-dialog-form" ref={formRef} className="catalog-form" onSubmit={(e) => void save(e)}>
        <div className="catalog-form__row">
          <div className="catalog-field">
            <span className="catalog-field__label">{t('Provider type')}</span>
            <SearchSelect
              id="provider-type"
              options={presetOptions}
              value={draft.preset ?? null}
              onChange={choosePreset}
              label={t('Provider type')}
              searchPlaceholder={t('Search providers…')}
              emptyText={t('No providers found')}
              disabled={disabled}
            />
          </div>
          <div className="catalog-field">
            <span className="catalog-field__label">{t('API type')}</span>
            <Dropdown
              id="provider-api-type"
              items={API_TYPES.map((a) => ({ value: a.value, label: a.label }))}
              value={normalizeApiType(draft.api_type)}
              onChange={(value) => { update({ api_type: value }); setMessage(null); }}
              label={t('API type')}
              searchable={false}
              disabled={disabled}
            />
          </div>
        </div>
        <div className="catalog-form__row">
          <label className="catalog-field">
            <span className="catalog-field__label">{t('Provider name')}</span>
            <input
              className="input" name="provider-id" required pattern="[a-zA-Z0-9_\-]+" value={idField} disabled={disabled}
              autoComplete="off" spellCheck={false} onChange={(e) => setIdField(e.target.value)}
            />
          </label>
          <label className="catalog-field">
            <span className="catalog-field__label">{t('Display name')} <small>{t('(optional)')}</small></span>
            <input
              className="input" name="provider-name" value={draft.name} placeholder={idField} disabled={disabled}
              autoComplete="off" onChange={(e) => update({ name: e.target.value })}
            />
          </label>
        </div>
        <label className="catalog-field">
          <span className="catalog-field__label">{t('Base URL')}</span>
          <input
            className="input mono" name="base-url" type="url" required value={draft.base_url} disabled={disabled}
            placeholder="https://api.example.com/v1" autoComplete="off" spellCheck={false}
            onChange={(e) => update({ base_url: e.target.value })}
          />
        </label>
        <div className="catalog-field">
          <label className="catalog-field__label" htmlFor="provider-api-key">{t('API key')}</label>
          <div className="secret-input">
            <input
              id="provider-api-key" className="input mono" name="api-key" type={showKey ? 'text' : 'password'} value={key}
              placeholder={keyPlaceholder} autoComplete="off" spellCheck={false} disabled={disabled}
              data-1p-ignore data-lpignore="true" onChange={(e) => setKey(e.target.value)}
            />
            <button
              type="button" className="icon-button" aria-label={t('API key')} title={t('API key')} aria-pressed={showKey}
              disabled={disabled} onClick={() => setShowKey((v) => !v)}
            >
              {showKey ? <EyeOff size={15} /> : <Eye size={15} />}
            </button>
          </div>
        </div>
        <div className="catalog-form__row catalog-form__row--test">
          <label className="catalog-field">
            <span className="catalog-field__label">{t('Test model')}</span>
            <input
              className="input mono" name="test-model" value={draft.test_model ?? ''} placeholder={t('Enter a model ID')}
              autoComplete="off" spellCheck={false} disabled={disabled} onChange={(e) => update({ test_model: e.target.value })}
            />
          </label>
          <div className="catalog-field">
            <span className="catalog-field__label">{t('Test type')}</span>
            <Dropdown
              id="provider-test-type" items={[{ value: 'text', label: t('Text generation') }]} value="text"
              onChange={() => {}} label={t('Test type')} searchable={false} disabled={disabled}
            />
          </div>
        </div>
        <p className="catalog-help">
          {t('Send a minimal text request using the selected API format to verify the URL and credential. Upstream usage charges may apply.')}
        </p>
        <p className="catalog-help catalog-endpoint">
          {t('Test endpoint')}: <span className="mono" title={testEndpoint(draft.base_url, draft.api_type)}>{testEndpoint(draft.base_url, draft.api_type)}</span>
        </p>
        <FormMessage message={message} />
      </form>
    </Dialog>
  );
}
