import type { DashboardSnapshot, Model } from '../../api/types';
import type { SelectOption } from '../../components/SearchSelect/filter';
import { providerDisplayId } from '../providers/providers';

export { providerDisplayId };

// The pieces of a debug turn: targets, parameters, message content per API
// type, history, the request-body preview and reading the answer.

export type Endpoint = 'chat/completions' | 'responses' | 'messages';
export const ENDPOINTS: ReadonlyArray<{ value: Endpoint; label: string }> = [
  { value: 'chat/completions', label: 'OpenAI Chat Completions' },
  { value: 'responses', label: 'OpenAI Responses' },
  { value: 'messages', label: 'Anthropic Messages' },
];

export interface ParameterRow { key: string; value: string }

export interface FileAttachment { name: string; size: number; data?: string; text?: string }

export const INVALID_PARAMETER = 'Invalid or duplicate parameter';

export function usableModels(snapshot: DashboardSnapshot): Model[] {
  const enabled = new Set(snapshot.providers.filter((p) => p.enabled).map((p) => p.id));
  return snapshot.models.filter((m) => m.enabled && enabled.has(m.provider_id));
}

export function debugTargets(snapshot: DashboardSnapshot): SelectOption[] {
  const models = usableModels(snapshot);
  const usable = new Set(models.map((m) => m.id));
  const byLabel = (a: SelectOption, b: SelectOption) => a.label.localeCompare(b.label, 'en', { sensitivity: 'base' });
  const routes = snapshot.routes
    .filter((r) => r.enabled && (r.strategy === 'qel' && r.all_models ? models.length > 0 : r.model_ids.some((id) => usable.has(id))))
    .map((r) => ({ value: `vantrel/${r.id}`, label: r.id, group: 'Routes' }))
    .sort(byLabel);
  const providers = new Map(snapshot.providers.map((p) => [p.id, p]));
  const modelOptions = models
    .map((m) => ({ value: `vantrel/model/${m.id}`, label: `${providerDisplayId(providers.get(m.provider_id)!)}/${m.model_id}`, group: 'Models' }))
    .sort(byLabel);
  return [...routes, ...modelOptions];
}

/** The parameter rows as one object; names trimmed, values read as JSON when they parse. */
export function buildParameters(rows: readonly ParameterRow[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const row of rows) {
    const name = row.key.trim();
    if (!name || Object.prototype.hasOwnProperty.call(out, name)) throw new Error(INVALID_PARAMETER);
    let value: unknown;
    try {
      value = JSON.parse(row.value);
    } catch {
      value = row.value;
    }
    out[name] = value;
  }
  return out;
}

/** The text of a turn: the prompt and one block per text file, blank lines between. */
export function turnText(prompt: string, files: readonly FileAttachment[]): string {
  const parts = [prompt, ...files.filter((f) => f.text !== undefined).map((f) => `File: ${f.name}\n${f.text}`)];
  return parts.filter((p) => p !== '').join('\n\n');
}

function base64Of(dataUrl: string): string {
  const comma = dataUrl.indexOf(',');
  return comma < 0 ? '' : dataUrl.slice(comma + 1);
}

function mediaTypeOf(dataUrl: string): string {
  const match = /^data:([^;,]*);base64,/.exec(dataUrl);
  return match ? match[1] : '';
}

export function messageContent(endpoint: Endpoint, prompt: string, images: readonly string[], files: readonly FileAttachment[]): unknown {
  const text = turnText(prompt, files);
  if (images.length === 0 && files.length === 0) return text;
  const parts: unknown[] = [];
  if (text !== '') parts.push({ type: endpoint === 'responses' ? 'input_text' : 'text', text });
  for (const file of files) {
    if (file.data === undefined) continue;
    if (endpoint === 'chat/completions') parts.push({ type: 'file', file: { filename: file.name, file_data: file.data } });
    else if (endpoint === 'responses') parts.push({ type: 'input_file', filename: file.name, file_data: file.data });
    else parts.push({ type: 'document', title: file.name, source: { type: 'base64', media_type: 'application/pdf', data: base64Of(file.data) } });
  }
  for (const image of images) {
    if (endpoint === 'chat/completions') parts.push({ type: 'image_url', image_url: { url: image } });
    else if (endpoint === 'responses') parts.push({ type: 'input_image', image_url: image });
    else parts.push({ type: 'image', source: { type: 'base64', media_type: mediaTypeOf(image), data: base64Of(image) } });
  }
  return parts;
}

export interface TurnMessage {
  role: 'user' | 'assistant';
  status: 'pending' | 'success' | 'error';
  content: string;
  images: string[];
  files: FileAttachment[];
}

export function historyFor(messages: readonly TurnMessage[], endpoint: Endpoint): Array<{ role: string; content: unknown }> {
  return messages
    .filter((m) => m.status === 'success')
    .map((m) => ({ role: m.role, content: m.role === 'user' ? messageContent(endpoint, m.content, m.images, m.files) : m.content }));
}

export function previewBody(
  target: string, endpoint: Endpoint, history: ReadonlyArray<{ role: string; content: unknown }>, content: unknown, parameters: Record<string, unknown>,
): Record<string, unknown> {
  const turns = [...history, { role: 'user', content }];
  const body: Record<string, unknown> = endpoint === 'responses' ? { model: target, input: turns } : { model: target, messages: turns };
  for (const name of Object.keys(parameters).sort()) {
    let key = name;
    if (endpoint === 'responses' && name === 'max_tokens') key = 'max_output_tokens';
    else if (endpoint !== 'responses' && name === 'max_output_tokens') key = 'max_tokens';
    body[key] = parameters[name];
  }
  return body;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function textParts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value.filter((p) => isRecord(p) && (p.type === 'text' || p.type === 'output_text') && typeof p.text === 'string')
    .map((p) => (p as { text: string }).text);
}

/** The answer text of a chat-completions, messages or responses body. */
export function answerText(body: unknown): string {
  if (!isRecord(body)) return '';
  if (Array.isArray(body.choices)) {
    const message = isRecord(body.choices[0]) && isRecord(body.choices[0].message) ? body.choices[0].message : null;
    if (!message) return '';
    const content = typeof message.content === 'string' ? message.content : textParts(message.content).join('\n\n');
    if (content) return content;
    return typeof message.refusal === 'string' ? message.refusal : '';
  }
  if (Array.isArray(body.content)) return textParts(body.content).join('\n\n');
  if (Array.isArray(body.output)) {
    return body.output.filter((item) => isRecord(item) && item.type === 'message').flatMap((item) => textParts((item as Record<string, unknown>).content)).join('\n\n');
  }
  return '';
}

export const LIMIT_PARTIAL = 'Output limit reached; the answer is incomplete.';
export const LIMIT_EMPTY = 'Output limit reached before a final answer. Increase the output limit or reduce reasoning using parameters supported by this provider.';

export function hitOutputLimit(body: unknown): boolean {
  if (!isRecord(body)) return false;
  const first = Array.isArray(body.choices) && isRecord(body.choices[0]) ? body.choices[0] : null;
  return first?.finish_reason === 'length' || body.stop_reason === 'max_tokens' ||
    (isRecord(body.incomplete_details) && body.incomplete_details.reason === 'max_output_tokens');
}

export interface DebugAnswer {
  status?: number;
  body?: string;
  parsed_body?: unknown;
  request_body?: unknown;
  elapsed_ms?: number;
  model?: string;
  source?: string;
  telemetry?: Record<string, unknown> | null;
}

/** Reads an answer: its parsed body, text and warning; throws the turn's failure. */
export function readAnswer(answer: DebugAnswer): { body: unknown; text: string; warning: string | null } {
  let body: unknown = answer.parsed_body;
  if (body === undefined || body === null) {
    try {
      body = JSON.parse(answer.body ?? '');
    } catch {
      throw new Error('Upstream returned invalid JSON');
    }
  }
  const status = answer.status ?? 0;
  if (status >= 400) {
    const error = isRecord(body) && isRecord(body.error) ? body.error : null;
    throw new Error(typeof error?.message === 'string' ? error.message : `HTTP ${status}`);
  }
  const text = answerText(body);
  const warning = hitOutputLimit(body) ? (text ? LIMIT_PARTIAL : LIMIT_EMPTY) : null;
  if (!text && !warning) throw new Error('No text response; inspect JSON below');
  return { body, text, warning };
}

export const MAX_ATTACHMENTS = 4;
export const MAX_ATTACHMENT_BYTES = 4 * 1024 * 1024;
export const ATTACHMENT_LIMIT = 'Add up to 4 attachments, each under 4 MB.';
export const ATTACHMENT_KIND = 'Use images, PDF, or UTF-8 text and code files.';

/** Decodes a text attachment strictly: invalid UTF-8 or a NUL character is refused. */
export function decodeTextFile(bytes: Uint8Array): string {
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new Error(ATTACHMENT_KIND);
  }
  if (text.includes('\u0000')) throw new Error(ATTACHMENT_KIND);
  return text;
}
