import type { Provider } from '../../api/types';

// Provider presets and the small pure rules the providers and models views share:
// icon keys, API types, the test endpoint, error texts and the table order.

export interface ProviderPreset {
  id: string;
  name: string;
  kind: 'openai_compatible' | 'openrouter' | 'ollama';
  url: string;
}

export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  { id: 'openai', name: 'OpenAI', kind: 'openai_compatible', url: 'https://api.openai.com/v1' },
  { id: 'deepseek', name: 'DeepSeek', kind: 'openai_compatible', url: 'https://api.deepseek.com' },
  { id: 'openrouter', name: 'OpenRouter', kind: 'openrouter', url: 'https://openrouter.ai/api' },
  { id: 'ollama', name: 'Ollama', kind: 'ollama', url: 'http://127.0.0.1:11434' },
  { id: 'custom-openai', name: 'OpenAI Compatible', kind: 'openai_compatible', url: '' },
  { id: 'custom-anthropic', name: 'Anthropic Compatible', kind: 'openai_compatible', url: '' },
];

export const isCustomPreset = (id: string) => id.startsWith('custom-');

export function findPreset(id: string | null | undefined): ProviderPreset | undefined {
  return PROVIDER_PRESETS.find((p) => p.id === id);
}

const presetUrl = (id: string) => findPreset(id)!.url;

/** What "Add provider" opens on. */
export function newProviderTemplate(): Provider {
  return { id: '', name: '', kind: 'openrouter', base_url: presetUrl('openrouter'), enabled: true, has_api_key: false };
}

export const API_TYPES = [
  { value: 'chat_completions', label: 'OpenAI Chat Completions' },
  { value: 'responses', label: 'OpenAI Responses' },
  { value: 'messages', label: 'Anthropic Messages' },
] as const;

export type ApiTypeValue = (typeof API_TYPES)[number]['value'];

export function normalizeApiType(value: string | null | undefined): ApiTypeValue {
  return value === 'responses' || value === 'messages' ? value : 'chat_completions';
}

function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}

/** The logo a provider shows: its preset, else what its URL, kind and API type suggest. */
export function providerIconKey(provider: Pick<Provider, 'preset' | 'base_url' | 'kind' | 'api_type'>): string {
  if (provider.preset && findPreset(provider.preset)) return provider.preset;
  const host = hostOf(provider.base_url);
  if (host && host === hostOf(presetUrl('deepseek'))) return 'deepseek';
  if (host && host === hostOf(presetUrl('openai'))) return 'openai';
  if ((host && host === hostOf(presetUrl('openrouter'))) || provider.kind === 'openrouter') return 'openrouter';
  if (provider.kind === 'ollama') return 'ollama';
  return provider.api_type === 'messages' ? 'custom-anthropic' : 'custom-openai';
}

/** The preset a dialog opens on for this provider. */
export function resolvePreset(provider: Pick<Provider, 'preset' | 'base_url' | 'api_type'>): ProviderPreset {
  const own = findPreset(provider.preset);
  if (own) return own;
  const byUrl = PROVIDER_PRESETS.find((p) => p.url !== '' && provider.base_url.startsWith(p.url));
  if (byUrl) return byUrl;
  return findPreset(provider.api_type === 'messages' ? 'custom-anthropic' : 'custom-openai')!;
}

/** The URL a test request goes to: the base URL with one "/v1" and the API type's path. */
export function testEndpoint(baseUrl: string, apiType: string | null | undefined): string {
  let url = baseUrl.trim().replace(/\/+$/, '');
  if (!url.endsWith('/v1')) url += '/v1';
  const type = normalizeApiType(apiType);
  return url + (type === 'messages' ? '/messages' : type === 'responses' ? '/responses' : '/chat/completions');
}

type Translate = (text: string, values?: Record<string, string | number>) => string;

/** An upstream HTTP failure becomes one sentence (plus the back end's detail line); any other text is translated. */
export function formatProviderError(message: string, t: Translate): string {
  const match = /^Provider returned HTTP (\d{3})/.exec(message);
  if (!match) return t(message);
  const sentence = t('Provider returned HTTP {status}. Check the API type, URL, key and model.', { status: match[1] });
  const lineBreak = message.indexOf('\n');
  return lineBreak < 0 ? sentence : `${sentence}\n${message.slice(lineBreak + 1)}`;
}

export type TestState = 'testing' | 'success' | 'error';
export type TestStates = Readonly<Record<string, TestState>>;

const TEST_RANK: Record<TestState, number> = { success: 0, testing: 1, error: 3 };

/** Enabled first; within each group by the last test: passed, running, untested, failed. Ties keep their order. */
export function sortProviders(providers: readonly Provider[], states: TestStates): Provider[] {
  const rank = (p: Provider) => (Object.hasOwn(states, p.id) ? TEST_RANK[states[p.id]] : 2);
  return providers
    .map((provider, index) => ({ provider, index }))
    .sort((a, b) => Number(b.provider.enabled) - Number(a.provider.enabled) || rank(a.provider) - rank(b.provider) || a.index - b.index)
    .map((x) => x.provider);
}

/** The import ids carry the source and a slug of the name; every other provider shows its id. */
export function providerDisplayId(provider: Pick<Provider, 'id' | 'name'>): string {
  const match = /^import-(ccswitch|pelmora)-/.exec(provider.id);
  if (!match) return provider.id;
  const slug = provider.name.trim().toLowerCase().replace(/[^\p{L}\p{N}_-]+/gu, '-').replace(/^-+|-+$/g, '');
  return `${match[1]}-${slug || 'provider'}`;
}
