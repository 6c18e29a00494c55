import type { DashboardSnapshot } from '../../api/types';
import type { SelectOption } from '../../components/SearchSelect/filter';
import { providerDisplayId } from '../providers/providers';
import { byLabel, usableModels, usableRoutes } from './selections';

// The values and ready-made snippets for a client configured by hand. The
// snippets are only shown and copied, never run.

export type Protocol = 'openai' | 'anthropic';
export type SnippetFormat = 'env' | 'json' | 'curl';

export const CLIENT_NAME_MAX = 80;

/** The key's suffix: lower case, runs of other characters as "-", at most 80 characters, "byok" when empty. */
export function clientSlug(name: string): string {
  const slug = name.trim().toLowerCase().replace(/[^a-z0-9_-]+/g, '-').replace(/^-+|-+$/g, '')
    .slice(0, 80).replace(/-+$/, '');
  return slug || 'byok';
}

export const apiKeyFor = (clientName: string) => `vantrel-local-${clientSlug(clientName)}`;

export function baseUrlFor(port: number, protocol: Protocol): string {
  return `http://127.0.0.1:${port}${protocol === 'openai' ? '/v1' : ''}`;
}

/** Wraps a text in apostrophes for a POSIX shell; an apostrophe inside becomes '\''. */
export function shellQuote(text: string): string {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

export interface ConnectionValues { baseUrl: string; apiKey: string; model: string }

export function snippet(protocol: Protocol, format: SnippetFormat, v: ConnectionValues): string {
  if (format === 'env') {
    return protocol === 'openai'
      ? `OPENAI_BASE_URL=${v.baseUrl}\nOPENAI_API_KEY=${v.apiKey}`
      : `ANTHROPIC_BASE_URL=${v.baseUrl}\nANTHROPIC_API_KEY=${v.apiKey}\nANTHROPIC_MODEL=${v.model}`;
  }
  if (format === 'json') {
    return JSON.stringify({ base_url: v.baseUrl, api_key: v.apiKey, model: v.model }, null, 2);
  }
  const messages = [{ role: 'user', content: 'Hello' }];
  const lines = protocol === 'openai'
    ? [
      `curl ${v.baseUrl}/chat/completions`,
      "-H 'Content-Type: application/json'",
      `-H ${shellQuote(`Authorization: Bearer ${v.apiKey}`)}`,
      `-d ${shellQuote(JSON.stringify({ model: v.model, messages }))}`,
    ]
    : [
      `curl ${v.baseUrl}/v1/messages`,
      "-H 'Content-Type: application/json'",
      `-H ${shellQuote(`x-api-key: ${v.apiKey}`)}`,
      "-H 'anthropic-version: 2023-06-01'",
      `-d ${shellQuote(JSON.stringify({ model: v.model, max_tokens: 1024, messages }))}`,
    ];
  return lines.map((line, i) => (i === 0 ? line : `  ${line}`)).join(' \\\n');
}

/** Usable routes as "vantrel/{id}", then usable models as "vantrel/model/{id}", each group by label. */
export function connectionOptions(snapshot: DashboardSnapshot): SelectOption[] {
  const routes = usableRoutes(snapshot)
    .map((r) => ({ value: `vantrel/${r.id}`, label: `vantrel/${r.id}`, keywords: [r.name], group: 'Routes' }))
    .sort((a, b) => byLabel(a.label, b.label));
  const providers = new Map(snapshot.providers.map((p) => [p.id, p]));
  const models = usableModels(snapshot)
    .map((m) => {
      const provider = providers.get(m.provider_id)!;
      return { value: `vantrel/model/${m.id}`, label: `${providerDisplayId(provider)}/${m.model_id}`, keywords: [m.name], group: 'Models' };
    })
    .sort((a, b) => byLabel(a.label, b.label));
  return [...routes, ...models];
}
