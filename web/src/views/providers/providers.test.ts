import { describe, expect, it } from 'vitest';
import { translate } from '../../i18n/translate';
import type { Provider } from '../../api/types';
import {
  formatProviderError, normalizeApiType, providerDisplayId, providerIconKey, resolvePreset, sortProviders, testEndpoint,
} from './providers';

const base = { preset: null, base_url: '', kind: 'openai_compatible', api_type: 'chat_completions' };

describe('providerIconKey', () => {
  it.each([
    ['a preset id wins over everything', { ...base, preset: 'ollama', base_url: 'https://api.deepseek.com' }, 'ollama'],
    ['an unknown preset falls through to the URL', { ...base, preset: 'nope', base_url: 'https://api.deepseek.com/v1' }, 'deepseek'],
    ['the DeepSeek host without a preset', { ...base, base_url: 'https://api.deepseek.com/anthropic' }, 'deepseek'],
    ['the OpenAI host', { ...base, base_url: 'https://api.openai.com/v1' }, 'openai'],
    ['the OpenRouter host of another kind', { ...base, base_url: 'https://openrouter.ai/api/v1' }, 'openrouter'],
    ['kind openrouter on any host', { ...base, kind: 'openrouter', base_url: 'http://127.0.0.1:9' }, 'openrouter'],
    ['kind ollama', { ...base, kind: 'ollama', base_url: 'http://10.0.0.2:11434' }, 'ollama'],
    ['messages API elsewhere', { ...base, api_type: 'messages', base_url: 'https://example.test' }, 'custom-anthropic'],
    ['an unparsable URL, responses API', { ...base, api_type: 'responses', base_url: 'not a url' }, 'custom-openai'],
    ['a host that merely contains a preset host', { ...base, base_url: 'https://api.openai.com.example.test' }, 'custom-openai'],
  ])('%s', (_name, provider, key) => {
    expect(providerIconKey(provider)).toBe(key);
  });
});

describe('presets and API types', () => {
  it('resolves a dialog preset by id, then URL prefix, then API type', () => {
    expect(resolvePreset({ preset: 'deepseek', base_url: '', api_type: '' }).id).toBe('deepseek');
    expect(resolvePreset({ preset: null, base_url: 'https://openrouter.ai/api/v1', api_type: '' }).id).toBe('openrouter');
    expect(resolvePreset({ preset: null, base_url: 'https://example.test/v1', api_type: 'messages' }).id).toBe('custom-anthropic');
    expect(resolvePreset({ preset: null, base_url: 'https://example.test/v1', api_type: 'responses' }).id).toBe('custom-openai');
  });

  it('normalizes unknown and empty API types to chat completions', () => {
    expect(['responses', 'messages', '', 'chat', undefined, null].map(normalizeApiType))
      .toEqual(['responses', 'messages', 'chat_completions', 'chat_completions', 'chat_completions', 'chat_completions']);
  });
});

describe('testEndpoint', () => {
  it.each([
    ['http://127.0.0.1:11434/', 'chat_completions', 'http://127.0.0.1:11434/v1/chat/completions'],
    [' https://example.test/v1/ ', 'messages', 'https://example.test/v1/messages'],
    ['https://example.test/v1//', 'responses', 'https://example.test/v1/responses'],
    ['https://openrouter.ai/api', '', 'https://openrouter.ai/api/v1/chat/completions'],
  ])('%s (%s)', (url, type, expected) => {
    expect(testEndpoint(url, type)).toBe(expected);
  });
});

describe('formatProviderError', () => {
  const en = (text: string, values?: Record<string, string | number>) => translate('en', text, values);
  const zh = (text: string, values?: Record<string, string | number>) => translate('zh-CN', text, values);

  it('turns an upstream status into one sentence and keeps the detail lines', () => {
    expect(formatProviderError('Provider returned HTTP 401\n{"error":"bad key"}\nmore', en))
      .toBe('Provider returned HTTP 401. Check the API type, URL, key and model.\n{"error":"bad key"}\nmore');
    expect(formatProviderError('Provider returned HTTP 503', zh)).toBe(zh('Provider returned HTTP {status}. Check the API type, URL, key and model.', { status: '503' }));
  });

  it('translates other texts and leaves unknown ones as they are', () => {
    expect(formatProviderError('Provider returned HTTP 40', en)).toBe('Provider returned HTTP 40');
    expect(formatProviderError('Provider ID already exists', zh)).toBe(zh('Provider ID already exists'));
    expect(formatProviderError('connect refused', zh)).toBe('connect refused');
  });
});

describe('sortProviders', () => {
  const p = (id: string, enabled = true) => ({ id, name: id, kind: 'openai_compatible', base_url: '', enabled, has_api_key: false }) as Provider;
  it('puts enabled first, then passed, testing, untested, failed, keeping ties in order', () => {
    const list = [p('off-ok', false), p('failed'), p('plain1'), p('testing'), p('plain2'), p('ok'), p('off', false)];
    const order = sortProviders(list, { 'off-ok': 'success', failed: 'error', testing: 'testing', ok: 'success' }).map((x) => x.id);
    expect(order).toEqual(['ok', 'testing', 'plain1', 'plain2', 'failed', 'off-ok', 'off']);
  });
});

describe('providerDisplayId', () => {
  it.each([
    ['import-ccswitch-1f2e', '  My Relay (EU)!  ', 'ccswitch-my-relay-eu'],
    ['import-pelmora-9', 'Über_fast-API', 'pelmora-über_fast-api'],
    ['import-pelmora-9', ' !!! ', 'pelmora-provider'],
    ['import-other-1', 'Name', 'import-other-1'],
    ['openrouter', 'OpenRouter', 'openrouter'],
  ])('%s named %j', (id, name, expected) => {
    expect(providerDisplayId({ id, name })).toBe(expected);
  });
});
