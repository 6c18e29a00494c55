import { useMemo, useRef, useState, type FormEvent } from 'react';
import { errorText, saveModel, testProviderDraft } from '../../api/commands';
import type { Model, Provider } from '../../api/types';
import { useApp } from '../../app/AppContext';
import { Dialog } from '../../components/Dialog';
import { Dropdown, SearchSelect } from '../../components/SearchSelect/SearchSelect';
import { Spinner } from '../../components/Spinner';
import { useT } from '../../prefs/PreferencesProvider';
import { FormMessage, type Message } from '../catalog/FormMessage';
import { ProviderLogo } from '../providers/ProviderLogo';
import { API_TYPES, formatProviderError, normalizeApiType, providerIconKey, type TestState } from '../providers/providers';

const MAX_CONTEXT = Number.MAX_SAFE_INTEGER;

/** The provider a dialog opens with (enabled ones only) and its working copy, which always has an API type. */
export function openModelDraft(model: Model, providers: readonly Provider[]): { draft: Model; provider: Provider | undefined } {
  const provider = providers.find((p) => p.enabled && p.id === model.provider_id);
  const draft: Model = {
    ...model,
    provider_id: provider?.id ?? '',
    api_type: normalizeApiType(model.api_type || provider?.api_type),
    cache_cost_per_million: model.cache_cost_per_million ?? 0,
  };
  return { draft, provider };
}

// Loopback pages are secure contexts, so randomUUID is there; the fallback serves odd hosts.
const uuid = () => (typeof crypto.randomUUID === 'function' ? crypto.randomUUID()
  : '10000000-1000-4000-8000-100000000000'.replace(/[018]/g, (c) => (Number(c) ^ (crypto.getRandomValues(new Uint8Array(1))[0] & (15 >> (Number(c) / 4)))).toString(16)));

type PriceKey = 'input' | 'output' | 'cache';

export function ModelDialog({ model, onTestStatus, onClose }: {
  model: Model;
  onTestStatus: (providerId: string, state: TestState) => void;
  onClose: () => void;
}) {
  const t = useT();
  const { snapshot, replaceSnapshot, showToast } = useApp();
  const enabledProviders = useMemo(() => snapshot.providers.filter((p) => p.enabled), [snapshot.providers]);
  const [draft, setDraft] = useState<Model>(() => openModelDraft(model, snapshot.providers).draft);
  const [message, setMessage] = useState<Message | null>(null);
  const [busy, setBusy] = useState<'test' | 'save' | null>(null);
  const formRef = useRef<HTMLFormElement>(null);
  const chosen = enabledProviders.find((p) => p.id === draft.provider_id);
  const disabled = busy !== null;

  const update = (patch: Partial<Model>) => {
    setDraft((current) => ({ ...current, ...patch }));
    setMessage(null);
  };

  async function runTest() {
    if (busy || !chosen || !formRef.current?.reportValidity()) return;
    setBusy('test');
    setMessage(null);
    onTestStatus(chosen.id, 'testing');
    try {
      await testProviderDraft({ ...chosen, api_type: draft.api_type, test_model: draft.model_id.trim() }, null);
      setMessage({ text: t('Test request succeeded.'), error: false });
      onTestStatus(chosen.id, 'success');
    } catch (error) {
      setMessage({ text: formatProviderError(errorText(error), t), error: true });
      onTestStatus(chosen.id, 'error');
    } finally {
      setBusy(null);
    }
  }

  async function save(event?: FormEvent) {
    event?.preventDefault();
    if (busy || !chosen || !formRef.current?.reportValidity()) return;
    setBusy('save');
    setMessage(null);
    const modelId = draft.model_id.trim();
    try {
      replaceSnapshot(await saveModel({ ...draft, id: draft.id || uuid(), model_id: modelId, name: draft.name.trim() || modelId }));
      onClose();
      showToast(t('Model saved'));
    } catch (error) {
      setMessage({ text: formatProviderError(errorText(error), t), error: true });
      setBusy(null);
    }
  }

  const priceField = (key: PriceKey, label: string) => {
    const costKey = `${key}_cost_per_million` as const;
    const knownKey = `${key}_price_known` as const;
    const price = draft[costKey] ?? 0;
    const known = draft[knownKey] === true || ((draft[knownKey] === null || draft[knownKey] === undefined) && price > 0);
    return (
      <label className="catalog-field">
        <span className="catalog-field__label">{label}</span>
        <input
          className="input" type="number" min={0} step="any" name={`${key}-cost`} placeholder={t('Unknown')} disabled={disabled}
          value={known ? String(price) : ''}
          onChange={(e) => update({ [knownKey]: e.target.value !== '', [costKey]: e.target.value === '' ? 0 : Number(e.target.value) })}
        />
      </label>
    );
  };

  return (
    <Dialog
      open
      onClose={() => { if (!busy) onClose(); }}
      title={model.id ? t('Configure model') : t('Add model')}
      description={t('Configure a model and test it with the provider’s saved API key.')}
      closeLabel={t('Close')}
      closeDisabled={disabled}
      dismissible={!disabled}
      closeOnOutsideClick={!disabled}
      className="catalog-dialog model-dialog"
      footer={(
        <>
          <button type="button" className="button" disabled={disabled || !chosen} onClick={() => void runTest()}>
            {busy === 'test' ? <><Spinner />{t('Testing…')}</> : t('Test')}
          </button>
          <button type="submit" form="model-dialog-form" className="button button--primary" disabled={disabled || !chosen}>
            {t('Save model')}
          </button>
        </>
      )}
    >
      <form id="model-dialog-form" ref={formRef} className="catalog-form" onSubmit={(e) => void save(e)}>
        {enabledProviders.length === 0 ? <p className="notice notice--warning">{t('Enable a provider before adding a model.')}</p> : null}
        <div className="catalog-form__row">
          <div className="catalog-field">
            <span className="catalog-field__label">{t('Provider')}</span>
            <SearchSelect
              id="model-provider"
              required
              options={enabledProviders.map((p) => ({ value: p.id, label: p.name, keywords: [p.id], icon: <ProviderLogo iconKey={providerIconKey(p)} size={16} /> }))}
              value={draft.provider_id || null}
              onChange={(id) => update({ provider_id: id, api_type: normalizeApiType(enabledProviders.find((p) => p.id === id)?.api_type) })}
              label={t('Select provider')}
              searchPlaceholder={t('Search providers…')}
              emptyText={t('No providers found')}
              disabled={disabled}
            />
          </div>
          <div className="catalog-field">
            <span className="catalog-field__label">{t('API type')}</span>
            <Dropdown
              id="model-api-type"
              items={API_TYPES.map((a) => ({ value: a.value, label: a.label }))}
              value={normalizeApiType(draft.api_type)}
              onChange={(value) => update({ api_type: value })}
              label={t('API type')}
              searchable={false}
              disabled={disabled}
            />
          </div>
        </div>
        <div className="catalog-form__row">
          <label className="catalog-field">
            <span className="catalog-field__label">{t('Provider model ID')}</span>
            <input
              className="input mono" name="model-id" required value={draft.model_id} placeholder={t('Enter a model ID')}
              autoComplete="off" spellCheck={false} disabled={disabled} onChange={(e) => update({ model_id: e.target.value })}
            />
          </label>
          <label className="catalog-field">
            <span className="catalog-field__label">{t('Display name')} <small>{t('(optional)')}</small></span>
            <input
              className="input" name="model-name" value={draft.name} placeholder={draft.model_id || t('Display name')}
              autoComplete="off" disabled={disabled} onChange={(e) => update({ name: e.target.value })}
            />
          </label>
        </div>
        <div className="catalog-form__row catalog-form__row--three">
          {priceField('input', t('Input cost'))}
          {priceField('output', t('Output cost'))}
          {priceField('cache', t('Cache cost'))}
        </div>
        <p className="catalog-help">
          {t('Prices in USD per 1M tokens. Cache cost is the cached input price.')} {t('Leave pricing blank if unknown; enter 0 only for a confirmed free rate.')}
        </p>
        <div className="catalog-form__row">
          <label className="catalog-check">
            <input type="checkbox" checked={draft.supports_vision} disabled={disabled} onChange={(e) => update({ supports_vision: e.target.checked })} />
            <span>{t('Image input')}</span>
          </label>
          <label className="catalog-field">
            <span className="catalog-field__label">{t('Context length (tokens)')}</span>
            <input
              className="input" type="number" min={1} max={MAX_CONTEXT} step={1} name="context-length" placeholder={t('Unknown')} disabled={disabled}
              value={draft.context_window > 0 ? String(draft.context_window) : ''}
              onChange={(e) => update({ context_window: e.target.value === '' ? 0 : Number(e.target.value) })}
            />
          </label>
        </div>
        <p className="catalog-help">{t('Image requests only use models marked as supporting image input. Context length is informational only.')}</p>
        <p className="catalog-help">{t('Testing sends a minimal text request using the saved API key. Upstream usage charges may apply.')}</p>
        <FormMessage message={message} />
      </form>
    </Dialog>
  );
}
