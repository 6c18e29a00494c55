import { CircleAlert, CircleCheck } from 'lucide-react';
import { useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { errorText, savePolicy, saveGatewaySettings, testQelSettings } from '../../api/commands';
import { QEL_DEFAULT_MODEL } from '../../api/constants';
import type { DashboardSnapshot, RoutingPolicy } from '../../api/types';
import { Dropdown } from '../../components/SearchSelect/SearchSelect';
import { Spinner } from '../../components/Spinner';
import { useT } from '../../prefs/PreferencesProvider';
import { decisionModelCopy } from './decisionModel';
import { CONNECT_FIELD, FAILOVER_FIELDS, gatewayDraft, gatewayFromDraft, type GatewayDraft, type NumberKey } from './gatewaySettings';
import { SpeedTestTab } from './SpeedTestTab';

type TabId = 'decision' | 'gateway' | 'speed';
const TABS: ReadonlyArray<{ id: TabId; label: string }> = [
  { id: 'decision', label: 'Decision model' },
  { id: 'gateway', label: 'Gateway settings' },
  { id: 'speed', label: 'Model speed tests' },
];

type Messages = { error: string; success: string };
const NO_MESSAGES: Messages = { error: '', success: '' };

/** "Gateway and routing": decision model, gateway settings and speed tests. Mounted afresh each time the section opens. */
export function GatewaySection({ snapshot, replaceSnapshot }: {
  snapshot: DashboardSnapshot;
  replaceSnapshot: (snapshot: DashboardSnapshot) => void;
}) {
  const t = useT();
  const [tab, setTab] = useState<TabId>('decision');
  const [policy, setPolicy] = useState<RoutingPolicy>(() => decisionModelCopy(snapshot.policy));
  const [key, setKey] = useState('');
  const [gateway, setGateway] = useState<GatewayDraft>(() => gatewayDraft(snapshot.gateway));
  const [busy, setBusy] = useState(false);
  const [testing, setTesting] = useState(false);
  const [messages, setMessages] = useState<Messages>(NO_MESSAGES);
  const tabRefs = useRef<Array<HTMLButtonElement | null>>([]);

  const choose = (next: TabId, focus = false) => {
    if (next !== tab) setMessages(NO_MESSAGES);
    setTab(next);
    if (focus) tabRefs.current[TABS.findIndex((x) => x.id === next)]?.focus();
  };
  const onTabKey = (event: KeyboardEvent<HTMLDivElement>) => {
    const index = TABS.findIndex((x) => x.id === tab);
    const target = { ArrowRight: (index + 1) % TABS.length, ArrowLeft: (index + TABS.length - 1) % TABS.length, Home: 0, End: TABS.length - 1 }[event.key];
    if (target === undefined) return;
    event.preventDefault();
    choose(TABS[target].id, true);
  };

  const run = async (work: () => Promise<Messages>, alsoTesting = false) => {
    setBusy(true);
    if (alsoTesting) setTesting(true);
    setMessages(NO_MESSAGES);
    try {
      setMessages(await work());
    } finally {
      setBusy(false);
      setTesting(false);
    }
  };
  const saveDecision = () => run(async () => {
    try {
      replaceSnapshot(await savePolicy(policy, key || null));
      setKey('');
      return { error: '', success: t('Saved') };
    } catch (error) {
      return { error: errorText(error), success: '' };
    }
  });
  const testDecision = () => run(async () => {
    try {
      const model = await testQelSettings(policy, key || null);
      return { error: '', success: t('Decision model test passed. Selected: {model}', { model: String(model) }) };
    } catch (error) {
      return { error: t(errorText(error)), success: '' };
    }
  }, true);
  const saveGateway = () => run(async () => {
    try {
      replaceSnapshot(await saveGatewaySettings(gatewayFromDraft(gateway)));
      return { error: '', success: t('Saved') };
    } catch (error) {
      return { error: errorText(error), success: '' };
    }
  });

  const editPolicy = (change: Partial<RoutingPolicy>) => {
    setPolicy((current) => ({ ...current, ...change }));
    setMessages(NO_MESSAGES);
  };
  const editGateway = (change: (draft: GatewayDraft) => GatewayDraft) => {
    setGateway(change);
    setMessages(NO_MESSAGES);
  };
  const gatewayRunning = snapshot.proxy.running || snapshot.proxy.paused;

  let panel: ReactNode;
  if (tab === 'decision') {
    panel = (
      <form className="settings-form" onSubmit={(event) => { event.preventDefault(); void saveDecision(); }}>
        <div className="settings-field">
          <label className="settings-field__label" htmlFor="decision-provider">{t('Provider')}</label>
          <Dropdown id="decision-provider" label={t('Provider')} searchable={false} disabled={busy} value="openrouter"
            onChange={() => {}} items={[{ value: 'openrouter', label: 'OpenRouter' }]} />
        </div>
        <div className="settings-field">
          <label className="settings-field__label" htmlFor="decision-key">{t('Provider API key')}</label>
          <input id="decision-key" className="input" type="password" autoComplete="off" disabled={busy} value={key}
            placeholder={policy.has_vantrel_key ? t('Credential stored') : 'sk-or-…'}
            onChange={(event) => { setKey(event.target.value); setMessages(NO_MESSAGES); }} />
          <span className="settings-field__hint">{t('Leave blank to keep the stored key.')}</span>
        </div>
        <div className="settings-field">
          <label className="settings-field__label" htmlFor="decision-model">{t('Decision model ID')}</label>
          <input id="decision-model" className="input mono" required disabled={busy} value={policy.qel_model}
            placeholder={QEL_DEFAULT_MODEL} onChange={(event) => editPolicy({ qel_model: event.target.value })} />
          <span className="settings-field__hint">{t('Defaults to OpenRouter Qel. Used to select candidate models; only routing metadata is sent, not conversation content.')}</span>
        </div>
        <div className="settings-form__actions">
          <button type="button" className="button" disabled={busy || !policy.qel_model.trim()} onClick={() => void testDecision()}>
            {testing ? <><Spinner />{t('Testing…')}</> : t('Test')}
          </button>
          <button type="submit" className="button button--primary" disabled={busy}>{t('Save decision model')}</button>
        </div>
      </form>
    );
  } else if (tab === 'gateway') {
    const numberField = ({ key: field, label, min, max }: { key: NumberKey; label: string; min: number; max: number }, disabled: boolean) => (
      <div className="settings-field" key={field}>
        <label className="settings-field__label" htmlFor={`gateway-${field}`}>{t(label)}</label>
        <input id={`gateway-${field}`} name={field} className="input" type="number" inputMode="numeric" required step={1} min={min} max={max}
          disabled={disabled} value={gateway.fields[field]}
          onChange={(event) => { const value = event.target.value; editGateway((d) => ({ ...d, fields: { ...d.fields, [field]: value } })); }} />
      </div>
    );
    panel = (
      <form className="settings-form" onSubmit={(event) => { event.preventDefault(); void saveGateway(); }}>
        <fieldset className="settings-group">
          <legend className="settings-group__title">{t('Failover and timeouts')}</legend>
          <p className="settings-field__hint">{t('Retries connection errors, 401, 402, 403, 408, 429 and 5xx before output starts. Each candidate is tried at most once. Rate limits respect Retry-After; recovery allows one probe at a time.')}</p>
          <div className="settings-grid">{FAILOVER_FIELDS.map((field) => numberField(field, false))}</div>
        </fieldset>
        <fieldset className="settings-group">
          <legend className="settings-group__title">{t('Outbound proxy')}</legend>
          <p className="settings-field__hint">{t('Stop the gateway before changing proxy or connection timeout. Connected agents are restored before it stops.')}</p>
          <div className="settings-grid">
            {numberField(CONNECT_FIELD, gatewayRunning)}
            <div className="settings-field">
              <label className="settings-field__label" htmlFor="gateway-proxy-mode">{t('Proxy mode')}</label>
              <Dropdown id="gateway-proxy-mode" label={t('Proxy mode')} searchable={false} disabled={gatewayRunning} value={gateway.proxy_mode}
                onChange={(value) => editGateway((d) => ({ ...d, proxy_mode: value }))}
                items={[
                  { value: 'system', label: t('System proxy') },
                  { value: 'direct', label: t('Direct connection') },
                  { value: 'custom', label: t('Custom proxy') },
                ]} />
            </div>
            {gateway.proxy_mode === 'custom' ? (
              <div className="settings-field settings-field--wide">
                <label className="settings-field__label" htmlFor="gateway-proxy-url">{t('Proxy URL')}</label>
                <input id="gateway-proxy-url" className="input mono" type="url" required disabled={gatewayRunning}
                  placeholder="http://127.0.0.1:7890" value={gateway.proxy_url}
                  onChange={(event) => { const value = event.target.value; editGateway((d) => ({ ...d, proxy_url: value })); }} />
              </div>
            ) : null}
          </div>
        </fieldset>
        <div className="settings-form__actions">
          <button type="submit" className="button button--primary" disabled={busy}>{t('Save gateway settings')}</button>
        </div>
      </form>
    );
  } else {
    panel = <SpeedTestTab />;
  }

  return (
    <div className="gateway-section">
      <div className="settings-tabs" role="tablist" aria-label={t('Gateway settings')} onKeyDown={onTabKey}>
        {TABS.map(({ id, label }, index) => (
          <button key={id} ref={(el) => { tabRefs.current[index] = el; }} type="button" role="tab" id={`settings-tab-${id}`}
            aria-selected={tab === id} aria-controls="settings-tab-panel" tabIndex={tab === id ? 0 : -1} disabled={busy}
            className={`settings-tabs__tab${tab === id ? ' is-current' : ''}`} onClick={() => choose(id)}>
            {t(label)}
          </button>
        ))}
      </div>
      <div id="settings-tab-panel" role="tabpanel" aria-labelledby={`settings-tab-${tab}`} className="settings-tab-panel">
        {panel}
      </div>
      {tab !== 'speed' ? (
        <div className="settings-messages">
          {messages.error ? <p className="form-message form-message--error" role="alert"><CircleAlert size={14} aria-hidden />{messages.error}</p> : null}
          {messages.success ? <p className="form-message form-message--success" role="status"><CircleCheck size={14} aria-hidden />{messages.success}</p> : null}
        </div>
      ) : null}
    </div>
  );
}
