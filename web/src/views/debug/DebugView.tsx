import { Paperclip, Plus, Send, Trash2, X } from 'lucide-react';
import { lazy, Suspense, useEffect, useLayoutEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { debugRequest, errorText } from '../../api/commands';
import { useApp } from '../../app/AppContext';
import { PageIntro } from '../../components/PageIntro';
import { SearchSelect } from '../../components/SearchSelect/SearchSelect';
import { Spinner } from '../../components/Spinner';
import type { Translate } from '../../i18n/translate';
import { useT } from '../../prefs/PreferencesProvider';
import { CurlPanel } from './CurlPanel';
import { curlText } from './curl';
import { DetailButton, uuid } from './DetailButton';
import { loadDebugPreferences, saveDebugPreferences } from './preferences';
import {
  ATTACHMENT_KIND, ATTACHMENT_LIMIT, buildParameters, debugTargets, decodeTextFile, ENDPOINTS, historyFor, INVALID_PARAMETER,
  MAX_ATTACHMENT_BYTES, MAX_ATTACHMENTS, messageContent, previewBody, readAnswer, type DebugAnswer, type Endpoint,
  type FileAttachment, type ParameterRow,
} from './request';
import './debug.css';

const Markdown = lazy(() => import('./Markdown'));

interface Message {
  id: string;
  role: 'user' | 'assistant';
  status: 'pending' | 'success' | 'error';
  content: string;
  images: string[];
  files: FileAttachment[];
  raw?: string;
  request?: { target: string; endpoint: Endpoint; parameters: Record<string, unknown> };
  reasoning?: boolean;
  warning?: string;
  answer?: DebugAnswer;
}

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp', 'image/gif']);
const pretty = (value: unknown) => JSON.stringify(value, null, 2);

function readAs(file: File, how: 'url' | 'bytes'): Promise<string | Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error('Could not read attachment'));
    reader.onload = () => resolve(how === 'url' ? String(reader.result) : new Uint8Array(reader.result as ArrayBuffer));
    if (how === 'url') reader.readAsDataURL(file);
    else reader.readAsArrayBuffer(file);
  });
}

async function readAttachment(file: File): Promise<{ image?: string; file?: FileAttachment }> {
  if (IMAGE_TYPES.has(file.type)) return { image: (await readAs(file, 'url')) as string };
  if (file.type === 'application/pdf' || file.name.toLowerCase().endsWith('.pdf')) {
    const url = (await readAs(file, 'url')) as string;
    return { file: { name: file.name, size: file.size, data: url.replace(/^data:[^;,]*/, 'data:application/pdf') } };
  }
  const bytes = (await readAs(file, 'bytes')) as Uint8Array;
  return { file: { name: file.name, size: file.size, text: decodeTextFile(bytes) } };
}

export default function DebugView() {
  const t = useT();
  const { snapshot } = useApp();
  const targets = useMemo(() => debugTargets(snapshot), [snapshot]);
  const targetValues = useMemo(() => targets.map((o) => o.value), [targets]);
  const [prefs, setPrefs] = useState(() => loadDebugPreferences(targetValues));
  const { target, endpoint, parameters: rows } = prefs;
  const [mode, setMode] = useState<'chat' | 'curl'>('chat');
  const [curlSeed, setCurlSeed] = useState('');
  const [messages, setMessages] = useState<Message[]>([]);
  const [prompt, setPrompt] = useState('');
  const [images, setImages] = useState<string[]>([]);
  const [files, setFiles] = useState<FileAttachment[]>([]);
  const [reading, setReading] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sessionId, setSessionId] = useState(uuid);
  const sendingRef = useRef(false);
  const logRef = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const promptRef = useRef<HTMLTextAreaElement>(null);

  // The prompt grows with its text up to 160 px, and goes back to one line
  // when a send clears it (or the conversation mode is shown again).
  useLayoutEffect(() => {
    const el = promptRef.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(160, el.scrollHeight)}px`;
  }, [prompt, mode]);

  useEffect(() => saveDebugPreferences(prefs), [prefs]);
  useEffect(() => {
    const log = logRef.current;
    if (log) log.scrollTop = log.scrollHeight;
  }, [messages, sending, error]);

  const clear = () => {
    setMessages([]);
    setError(null);
    setSessionId(uuid());
  };
  const setRows = (next: ParameterRow[]) => setPrefs((p) => ({ ...p, parameters: next }));
  const validTarget = targetValues.includes(target);
  const canSend = validTarget && (prompt.trim() !== '' || images.length > 0 || files.length > 0) && !reading && !sending;
  const targetOptions = targets.map((o) => ({ ...o, group: t(o.group ?? '') }));

  async function addFiles(list: File[]) {
    if (list.length === 0 || sendingRef.current || reading) return;
    if (images.length + files.length + list.length > MAX_ATTACHMENTS || list.some((f) => f.size > MAX_ATTACHMENT_BYTES)) {
      setError(t(ATTACHMENT_LIMIT));
      return;
    }
    setError(null);
    setReading(true);
    try {
      const read = await Promise.all(list.map(readAttachment));
      setImages((current) => [...current, ...read.flatMap((r) => (r.image ? [r.image] : []))]);
      setFiles((current) => [...current, ...read.flatMap((r) => (r.file ? [r.file] : []))]);
    } catch (failure) {
      const text = errorText(failure);
      setError(t(text === ATTACHMENT_KIND ? ATTACHMENT_KIND : text || 'Could not read attachment'));
    } finally {
      setReading(false);
    }
  }

  async function send() {
    if (!canSend || sendingRef.current) return;
    let parameters: Record<string, unknown>;
    try {
      parameters = buildParameters(rows);
    } catch {
      setError(t(INVALID_PARAMETER));
      return;
    }
    setError(null);
    sendingRef.current = true;
    setSending(true);
    const text = prompt.trim();
    const history = historyFor(messages, endpoint);
    const content = messageContent(endpoint, text, images, files);
    const request = { target, endpoint, parameters: { ...parameters } };
    const user: Message = { id: uuid(), role: 'user', status: 'pending', content: text, images: [...images], files: [...files],
      raw: pretty(previewBody(target, endpoint, history, content, parameters)) };
    const assistant: Message = { id: uuid(), role: 'assistant', status: 'pending', content: '', images: [], files: [], request };
    setMessages((m) => [...m, user, assistant]);
    setPrompt('');
    setImages([]);
    setFiles([]);
    const update = (id: string, change: (m: Message) => Message) => setMessages((list) => list.map((m) => (m.id === id ? change(m) : m)));
    let answer: DebugAnswer | undefined;
    try {
      answer = (await debugRequest({ target, endpoint, prompt: content, history, parameters, sessionId }, (value) => {
        const progress = (value ?? {}) as { text?: string; reasoning?: boolean };
        update(assistant.id, (m) => ({
          ...m,
          content: m.content + (typeof progress.text === 'string' ? progress.text : ''),
          reasoning: Boolean(progress.reasoning) && !progress.text,
        }));
      })) as DebugAnswer;
      const { body, text: answerText, warning } = readAnswer(answer);
      const status = answerText ? 'success' : 'error';
      const sent = answer;
      update(user.id, (m) => ({ ...m, status, raw: sent.request_body !== undefined && sent.request_body !== null ? pretty(sent.request_body) : m.raw }));
      update(assistant.id, (m) => ({
        ...m, status, content: answerText, warning: warning ? t(warning) : undefined, answer: sent, reasoning: false,
        raw: sent.parsed_body !== undefined && sent.parsed_body !== null ? sent.body : pretty(body),
      }));
    } catch (failure) {
      const message = t(errorText(failure));
      const sent = answer;
      update(user.id, (m) => ({ ...m, status: 'error', raw: sent?.request_body ? pretty(sent.request_body) : m.raw }));
      update(assistant.id, (m) => ({ ...m, status: 'error', warning: message, raw: sent?.body, answer: sent, reasoning: false }));
    } finally {
      sendingRef.current = false;
      setSending(false);
    }
  }

  function openCurl() {
    let parameters: Record<string, unknown>;
    try {
      parameters = buildParameters(rows);
    } catch {
      setError(t(INVALID_PARAMETER));
      return;
    }
    const text = prompt.trim() || 'Hello';
    const body = previewBody(target, endpoint, historyFor(messages, endpoint), messageContent(endpoint, text, images, files), parameters);
    setError(null);
    setCurlSeed(curlText(body, endpoint, snapshot.proxy.port));
    setMode('curl');
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void send();
    }
  }

  function onPaste(event: ClipboardEvent<HTMLTextAreaElement>) {
    const pasted = [...event.clipboardData.files];
    if (pasted.length > 0) {
      event.preventDefault();
      void addFiles(pasted);
    }
  }

  return (
    <div className="view view--debug">
      <PageIntro title={t('Debug')} description={t('Send real requests through Vantrel to test models and routes.')} />
      <div className="segmented debug-tabs" role="tablist" aria-label={t('Debug mode')}>
        {(['chat', 'curl'] as const).map((m) => (
          <button key={m} type="button" role="tab" aria-selected={mode === m} className={`segmented__item${mode === m ? ' is-current' : ''}`}
            disabled={sending} onClick={() => (m === 'curl' ? mode !== 'curl' && openCurl() : setMode('chat'))}>
            {t(m === 'chat' ? 'Conversation mode' : 'cURL mode')}
          </button>
        ))}
      </div>
      {mode === 'curl' ? <CurlPanel key={curlSeed} initialText={curlSeed} port={snapshot.proxy.port} /> : (
        <div className="debug">
          <section className="card debug__settings" aria-label={t('Request settings')}>
            <h2 className="card__title">{t('Request settings')}</h2>
            <div className="field-block">
              <span className="debug__label">{t('Model / route')}</span>
              <SearchSelect label={t('Select model or route')} options={targetOptions} value={validTarget ? target : null}
                searchPlaceholder={t('Search models or routes…')} emptyText={t('No matching options')} disabled={sending}
                onChange={(v) => { setPrefs((p) => ({ ...p, target: v })); clear(); }} />
            </div>
            <div className="field-block">
              <span className="debug__label">{t('API type')}</span>
              <SearchSelect label={t('API type')} options={ENDPOINTS.map((e) => ({ value: e.value, label: e.label }))} value={endpoint}
                searchable={false} disabled={sending} onChange={(v) => { setPrefs((p) => ({ ...p, endpoint: v as Endpoint })); clear(); }} />
            </div>
            <div className="field-block">
              <div className="debug__params-head">
                <span className="debug__label">{t('Parameters')}</span>
                <button type="button" className="button button--small" disabled={sending} onClick={() => setRows([...rows, { key: '', value: '' }])}>
                  <Plus size={13} aria-hidden />{t('Add parameter')}
                </button>
              </div>
              {rows.map((row, index) => (
                <div key={index} className="debug__param">
                  <input className="input mono" aria-label={t('Parameter name')} placeholder="temperature" value={row.key} disabled={sending}
                    onChange={(e) => setRows(rows.map((r, i) => (i === index ? { ...r, key: e.target.value } : r)))} />
                  <input className="input mono" aria-label={t('Parameter value')} placeholder="0.2" value={row.value} disabled={sending}
                    onChange={(e) => setRows(rows.map((r, i) => (i === index ? { ...r, value: e.target.value } : r)))} />
                  <button type="button" className="icon-button" aria-label={t('Remove parameter')} title={t('Remove parameter')} disabled={sending}
                    onClick={() => setRows(rows.filter((_, i) => i !== index))}><X size={14} aria-hidden /></button>
                </div>
              ))}
              <p className="debug__hint mono">JSON: {['true', '0.2', '"text"', '{"effort":"low"}'].join(' · ')}</p>
            </div>
            <p className="debug__note">{t('Live tests may incur upstream costs. Clearing starts a new session.')}</p>
          </section>
          <section className="card debug__conversation">
            <div className="card__header">
              <h2 className="card__title">{t('Conversation')}</h2>
              <button type="button" className="button button--small" disabled={sending} onClick={clear}>
                <Trash2 size={13} aria-hidden />{t('Clear conversation')}
              </button>
            </div>
            <div className="debug__log" ref={logRef} data-testid="debug-log">
              {messages.length === 0 ? <p className="debug__empty">{t('Select a model or route and send a message to start.')}</p> :
                messages.map((m) => <MessageView key={m.id} message={m} t={t} />)}
            </div>
            {error ? <div className="notice notice--danger debug__error" role="alert">{error}</div> : null}
            <div className="debug__composer">
              {images.length + files.length > 0 ? (
                <div className="debug__attachments">
                  {images.map((src, i) => (
                    <span key={`i${i}`} className="debug__thumb">
                      <img src={src} alt={t('Pasted image')} />
                      <button type="button" className="icon-button" aria-label={t('Remove image')} disabled={sending || reading}
                        onClick={() => setImages(images.filter((_, j) => j !== i))}><X size={12} aria-hidden /></button>
                    </span>
                  ))}
                  {files.map((f, i) => (
                    <span key={`f${i}`} className="debug__chip">
                      <span className="debug__chip-name">{f.name}</span>
                      <span className="debug__chip-size">{t('{n} KB', { n: Math.max(1, Math.ceil(f.size / 1024)) })}</span>
                      <button type="button" className="icon-button" aria-label={t('Remove attachment')} disabled={sending || reading}
                        onClick={() => setFiles(files.filter((_, j) => j !== i))}><X size={12} aria-hidden /></button>
                    </span>
                  ))}
                </div>
              ) : null}
              <div className="debug__compose-row">
                <button type="button" className="icon-button debug__attach" aria-label={t('Add attachment')} title={t('Add attachment')}
                  disabled={sending || reading} onClick={() => fileRef.current?.click()}>
                  {reading ? <Spinner /> : <Paperclip size={16} aria-hidden />}
                </button>
                <input ref={fileRef} type="file" multiple hidden onChange={(e) => { void addFiles([...(e.target.files ?? [])]); e.target.value = ''; }} />
                <textarea className="input debug__prompt" aria-label={t('Test prompt')} placeholder={t('Message… Enter to send, Shift+Enter for a new line')}
                  maxLength={8000} rows={1} value={prompt} disabled={sending} onKeyDown={onKeyDown} onPaste={onPaste}
                  ref={promptRef} onChange={(e) => setPrompt(e.target.value)} />
                <button type="button" className="button button--primary" aria-label={t('Send test request')} title={t('Send test request')}
                  disabled={!canSend} onClick={() => void send()}>
                  <Send size={15} aria-hidden />
                </button>
              </div>
            </div>
          </section>
        </div>
      )}
    </div>
  );
}

function MessageView({ message: m, t }: { message: Message; t: Translate }) {
  const pending = m.role === 'assistant' && m.status === 'pending';
  const failed = m.role === 'assistant' && m.status === 'error';
  return (
    <article className={`message message--${m.role} message--${m.status}`} data-testid={`message-${m.role}`}>
      {pending ? (
        <div className="message__pending"><Spinner />{t(m.content ? 'Receiving response…' : m.reasoning ? 'Model is reasoning…' : 'Waiting for response…')}</div>
      ) : null}
      {m.content ? (
        <div className={failed ? 'message__body message__body--error' : 'message__body'} role={failed ? 'alert' : undefined}>
          <Suspense fallback={<p className="message__plain">{m.content}</p>}><Markdown text={m.content} /></Suspense>
        </div>
      ) : null}
      {m.warning ? <div className={`message__warning${failed ? ' message__warning--error' : ''}`} role={failed ? 'alert' : undefined}>{m.warning}</div> : null}
      {m.images.length > 0 ? <div className="message__images">{m.images.map((src, i) => <img key={i} src={src} alt={t('Pasted image')} />)}</div> : null}
      {m.files.length > 0 ? <div className="message__files">{m.files.map((f, i) => <span key={i} className="debug__chip">{f.name}</span>)}</div> : null}
      <div className="message__details">
        {m.role === 'user' && m.raw ? <DetailButton label={t('Request JSON')}><pre className="detail-pre mono">{m.raw}</pre></DetailButton> : null}
        {m.role === 'assistant' && !pending ? <AssistantDetails m={m} t={t} /> : null}
      </div>
    </article>
  );
}

function AssistantDetails({ m, t }: { m: Message; t: Translate }) {
  const answer = m.answer;
  const tel = (answer?.telemetry ?? {}) as Record<string, unknown>;
  const na = t('Not available');
  const model = (tel.model_id as string) || answer?.model || na;
  const num = (v: unknown) => (typeof v === 'number' ? v.toLocaleString() : '—');
  const cost = typeof tel.estimated_cost === 'number' ? `$${tel.estimated_cost.toFixed(6)}` : na;
  const source = (tel.source as string) || answer?.source || '';
  const pairs: Array<[string, string]> = answer ? [
    ['HTTP', String(answer.status ?? na)],
    [t('Model / route'), m.request?.target || na],
    [t('Provider'), (tel.provider_name as string) || na],
    [t('Model'), model],
    [t('Routing source'), source === 'qel' ? 'Qel' : source === 'local' ? t('Local selection') : source || na],
    [t('Decision reason'), tel.reason ? t(String(tel.reason)) : na],
    [t('First byte'), typeof tel.first_byte_ms === 'number' ? `${tel.first_byte_ms} ms` : na],
    [t('Cache read tokens'), typeof tel.cache_read_tokens === 'number' ? num(tel.cache_read_tokens) : na],
    [t('Cache write tokens'), typeof tel.cache_write_tokens === 'number' ? num(tel.cache_write_tokens) : na],
    [t('API type'), m.request?.endpoint || na],
    [t('Parameters'), JSON.stringify(m.request?.parameters ?? {})],
  ] : [];
  const attempts = Array.isArray(tel.attempts) ? (tel.attempts as Array<{ provider: string; model: string; status: number; duration_ms: number }>) : [];
  return (
    <>
      {answer ? (
        <div className="message__metrics" data-testid="message-metrics">
          <span>{t('Model')}: {model}</span>
          <span>{t('Duration')}: {((answer.elapsed_ms ?? 0) / 1000).toFixed(2)} s</span>
          <span title={t('Input / output tokens')}>Token: {num(tel.input_tokens)} / {num(tel.output_tokens)}</span>
          <span title={t('Cost uses the prices configured when the request was made. Missing usage or cache-write pricing is shown as unknown.')}>{t('Cost')}: {cost}</span>
        </div>
      ) : null}
      {answer ? (
        <DetailButton label={t('Request and routing details')}>
          <dl className="details-grid">
            {pairs.map(([k, v]) => <div key={k} className="details-grid__item"><dt>{k}</dt><dd className="mono">{v}</dd></div>)}
          </dl>
          {attempts.length > 0 ? (
            <div className="details-attempts">
              <div className="details-attempts__title">{t('Upstream attempts')}</div>
              {attempts.map((a, i) => <div key={i} className="mono">{i + 1}. {a.provider} / {a.model} · HTTP {a.status} · {a.duration_ms} ms</div>)}
            </div>
          ) : null}
        </DetailButton>
      ) : null}
      {m.raw ? <DetailButton label={t('Raw JSON response')}><pre className="detail-pre mono">{m.raw}</pre></DetailButton> : null}
    </>
  );
}
