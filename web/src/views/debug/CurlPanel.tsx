import { Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { cancelDebugCurl, debugCurl, errorText } from '../../api/commands';
import { Spinner } from '../../components/Spinner';
import { usePreferences } from '../../prefs/PreferencesProvider';
import { DASH } from '../requests/format';
import { parseCurl, Utf8Stream } from './curl';
import { DetailButton, uuid } from './DetailButton';

interface CurlAnswer { body?: string; elapsed_ms?: number; telemetry?: { input_tokens?: number | null; output_tokens?: number | null; estimated_cost?: number | null } | null }

interface Progress { started?: boolean; status?: number; headers?: Record<string, string> | Array<[string, string]>; bytes?: number[] }

function prettyOutput(output: string, format: boolean): string {
  if (!format) return output;
  try {
    return JSON.stringify(JSON.parse(output), null, 2);
  } catch {
    return output;
  }
}

/** The cURL mode: edit the request, run it against the gateway and watch the raw answer. */
export function CurlPanel({ initialText, port }: { initialText: string; port: number }) {
  const { t } = usePreferences();
  const [text, setText] = useState(initialText);
  const [output, setOutput] = useState('');
  const [answer, setAnswer] = useState<CurlAnswer | null>(null);
  const [status, setStatus] = useState<number | null>(null);
  const [headers, setHeaders] = useState<Array<[string, string]>>([]);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [started, setStarted] = useState(false);
  const [copied, setCopied] = useState(false);
  const [formatJson, setFormatJson] = useState(true);
  const runId = useRef<string | null>(null);
  const shown = useRef(true);

  // Leaving the mode or the view stops a request still running.
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      if (runId.current) void cancelDebugCurl(runId.current).catch(() => {});
    };
  }, []);

  async function execute() {
    if (running) return;
    let request;
    try {
      request = parseCurl(text, port);
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    const id = uuid();
    runId.current = id;
    setRunning(true);
    setStarted(false);
    setOutput('');
    setAnswer(null);
    setStatus(null);
    setHeaders([]);
    setError(null);
    const stream = new Utf8Stream();
    const onProgress = (value: unknown) => {
      const message = (value ?? {}) as Progress;
      if (!shown.current) {
        if (message.started) void cancelDebugCurl(id).catch(() => {});
        return;
      }
      if (message.started) setStarted(true);
      if (typeof message.status === 'number') setStatus(message.status);
      if (message.headers) setHeaders(Array.isArray(message.headers) ? message.headers : Object.entries(message.headers));
      if (Array.isArray(message.bytes)) {
        const piece = stream.push(message.bytes);
        if (piece) setOutput((o) => o + piece);
      }
    };
    try {
      const result = (await debugCurl({ id, endpoint: request.endpoint, body: request.body, headers: request.headers }, onProgress)) as CurlAnswer;
      if (!shown.current) return;
      setAnswer(result ?? {});
      setOutput(result?.body ?? '');
    } catch (failure) {
      if (!shown.current) return;
      const rest = stream.flush();
      if (rest) setOutput((o) => o + rest);
      setError(t(errorText(failure)));
    } finally {
      if (runId.current === id) runId.current = null;
      if (shown.current) {
        setRunning(false);
        setStarted(false);
      }
    }
  }

  async function stop() {
    if (!runId.current) return;
    try {
      await cancelDebugCurl(runId.current);
    } catch (failure) {
      setError(t(errorText(failure)));
    }
  }

  async function copy() {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      setError(t('Could not copy request'));
    }
  }

  const telemetry = answer?.telemetry ?? null;
  const tokens = (n: number | null | undefined) => (n === null || n === undefined ? DASH : n.toLocaleString());
  return (
    <div className="curl">
      <section className="card curl__pane">
        <div className="card__header">
          <h2 className="card__title">{t('cURL request')}</h2>
          <button type="button" className="button button--small" onClick={() => void copy()}>
            <Copy size={13} aria-hidden />{copied ? t('Copied') : t('Copy request')}
          </button>
        </div>
        <textarea className="curl__editor mono" value={text} wrap="off" spellCheck={false} disabled={running} aria-label={t('cURL request')}
          onChange={(e) => { setText(e.target.value); setCopied(false); }} />
        <div className="curl__actions">
          {running ? (
            <button type="button" className="button" disabled={!started} onClick={() => void stop()}>{t('Stop')}</button>
          ) : (
            <button type="button" className="button button--primary" disabled={!text.trim()} onClick={() => void execute()}>{t('Execute')}</button>
          )}
        </div>
      </section>
      <section className="card curl__pane">
        <div className="card__header">
          <h2 className="card__title">{t('cURL output')}</h2>
          <label className="curl__format">
            <input type="checkbox" checked={formatJson} onChange={(e) => setFormatJson(e.target.checked)} />
            {t('Format JSON')}
          </label>
        </div>
        {error ? <div className="notice notice--danger" role="alert">{error}</div> : null}
        <pre className="curl__output mono" data-testid="curl-output" role="region" aria-label={t('cURL output')} tabIndex={0}>
          {output ? prettyOutput(output, formatJson) : running ? t('Waiting for response…') : t('Execute a request to inspect the response.')}
        </pre>
        <div className="curl__status" data-testid="curl-status">
          {running ? <Spinner /> : null}
          {status !== null ? <span>HTTP {status}</span> : null}
          {answer ? (
            <>
              <span>{((answer.elapsed_ms ?? 0) / 1000).toFixed(2)} s</span>
              <span>Token: {tokens(telemetry?.input_tokens)} / {tokens(telemetry?.output_tokens)}</span>
              <span>{typeof telemetry?.estimated_cost === 'number' ? `$${telemetry.estimated_cost.toFixed(6)}` : DASH}</span>
            </>
          ) : null}
          {headers.length > 0 ? (
            <DetailButton label={t('Response headers')}>
              <pre className="detail-pre mono">{headers.map(([name, value]) => `${name}: ${value}`).join('\n')}</pre>
            </DetailButton>
          ) : null}
        </div>
      </section>
    </div>
  );
}
