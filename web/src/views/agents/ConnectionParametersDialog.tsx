import { Check, Copy } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { DashboardSnapshot } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { SearchSelect } from '../../components/SearchSelect/SearchSelect';
import { useT } from '../../prefs/PreferencesProvider';
import { apiKeyFor, baseUrlFor, CLIENT_NAME_MAX, connectionOptions, snippet, type Protocol, type SnippetFormat } from './connection';

const COPIED_MS = 1500;
const FORMATS: ReadonlyArray<{ value: SnippetFormat; label: string }> = [
  { value: 'env', label: 'Environment variables' },
  { value: 'json', label: 'JSON' },
  { value: 'curl', label: 'cURL' },
];

/** Clipboard writing with the copied item's check mark for a moment. */
function useCopy() {
  const [copied, setCopied] = useState<string | null>(null);
  const [error, setError] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  async function copy(item: string, text: string) {
    try {
      await navigator.clipboard.writeText(text);
      setError(false);
      setCopied(item);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(null), COPIED_MS);
    } catch {
      setError(true);
    }
  }
  return { copied, error, copy };
}

/** Address, placeholder key and snippets for a client configured by hand. */
export function ConnectionParametersDialog({ snapshot, onClose }: { snapshot: DashboardSnapshot; onClose: () => void }) {
  const t = useT();
  const options = useMemo(() => connectionOptions(snapshot), [snapshot]);
  const [protocol, setProtocol] = useState<Protocol>('openai');
  const [format, setFormat] = useState<SnippetFormat>('env');
  const [model, setModel] = useState<string | null>(options[0]?.value ?? null);
  const [client, setClient] = useState('');
  const { copied, error, copy } = useCopy();

  const { proxy } = snapshot;
  const values = { baseUrl: baseUrlFor(proxy.port, protocol), apiKey: apiKeyFor(client), model: model ?? '' };
  const fields = [
    { name: 'Base URL', label: 'Base URL', value: values.baseUrl },
    { name: 'API Key', label: 'API Key', value: values.apiKey },
    { name: 'Model', label: t('Model'), value: values.model },
  ];
  const text = snippet(protocol, format, values);

  return (
    <Dialog open onClose={onClose} title={t('Connection parameters')} closeLabel={t('Close')} size="large" className="connection-dialog"
      description={t('Use these values in any client that supports a custom API endpoint (BYOK).')}>
      <div className="connection">
        {proxy.paused || !proxy.running ? (
          <p className="notice notice--warning" role="status">
            {proxy.paused ? t('The gateway is paused. Requests are rejected until you resume it.') : t('The gateway is stopped. Start it before connecting a client.')}
          </p>
        ) : null}
        <div className="connection__row">
          <div className="field-block">
            <span className="field-label">{t('API protocol')}</span>
            <div className="segmented" role="tablist" aria-label={t('API protocol')}>
              {([['openai', t('OpenAI compatible')], ['anthropic', 'Anthropic']] as const).map(([value, label]) => (
                <button key={value} type="button" role="tab" aria-selected={protocol === value}
                  className={`segmented__item${protocol === value ? ' is-current' : ''}`} onClick={() => setProtocol(value)}>{label}</button>
              ))}
            </div>
          </div>
          <label className="field-block connection__grow">
            <span className="field-label">{t('Model / route')}</span>
            <SearchSelect options={options} value={model} onChange={setModel} label={t('Select model or route')}
              searchPlaceholder={t('Search models or routes…')} emptyText={t('No matching options')} />
          </label>
          <label className="field-block connection__grow">
            <span className="field-label">{t('Client name (optional)')}</span>
            <input className="input" type="text" maxLength={CLIENT_NAME_MAX} placeholder="byok" value={client}
              onChange={(event) => setClient(event.target.value)} />
          </label>
        </div>
        <div className="connection__fields">
          {fields.map((field) => (
            <div key={field.name} className="connection__field">
              <span className="field-label">{field.label}</span>
              <div className="connection__value">
                <input className="input mono" readOnly value={field.value || '—'} aria-label={field.label} />
                <button type="button" className="icon-button" aria-label={t('Copy {name}', { name: field.label })} title={t('Copy {name}', { name: field.label })}
                  disabled={!field.value} onClick={() => copy(field.name, field.value)}>
                  {copied === field.name ? <Check size={15} /> : <Copy size={15} />}
                </button>
              </div>
            </div>
          ))}
        </div>
        <p className="connection__note">
          {t('Vantrel does not check the key. Its suffix names the client in logs and usage; letters, digits, - and _ are kept.')}
          {protocol === 'anthropic' ? ` ${t('Anthropic clients add /v1/messages themselves, so the base URL has no /v1.')}` : null}
        </p>
        <div className="snippet">
          <div className="snippet__bar">
            <div className="segmented" role="tablist" aria-label={t('Format')}>
              {FORMATS.map((f) => (
                <button key={f.value} type="button" role="tab" aria-selected={format === f.value}
                  className={`segmented__item${format === f.value ? ' is-current' : ''}`} onClick={() => setFormat(f.value)}>
                  {f.value === 'env' ? t(f.label) : f.label}
                </button>
              ))}
            </div>
            <button type="button" className="button button--small" disabled={!model} onClick={() => copy('snippet', text)}>
              {copied === 'snippet' ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
              {copied === 'snippet' ? t('Copied') : t('Copy')}
            </button>
          </div>
          <pre className="snippet__text mono" data-testid="connection-snippet">{text}</pre>
        </div>
        {error ? <p className="form-error" role="alert">{t('Could not copy to the clipboard')}</p> : null}
      </div>
    </Dialog>
  );
}
