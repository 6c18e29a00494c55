import { describe, expect, it } from 'vitest';
import { apiKeyFor, baseUrlFor, clientSlug, shellQuote, snippet } from './connection';
import { centredSquare, checkImageFile, MAX_IMAGE_BYTES } from './image';

describe('client key', () => {
  it.each([
    ['  My Client!!  ', 'vantrel-local-my-client'],
    ['', 'vantrel-local-byok'],
    ['!!!', 'vantrel-local-byok'],
    ['a_b-c', 'vantrel-local-a_b-c'],
    ['x'.repeat(90), `vantrel-local-${'x'.repeat(80)}`],
  ])('%j gives %s', (name, key) => {
    expect(apiKeyFor(name)).toBe(key);
  });

  it('drops a dash left at the end by the cut', () => {
    expect(clientSlug(`${'a'.repeat(79)} b`)).toBe('a'.repeat(79));
  });
});

describe('snippets', () => {
  const openai = { baseUrl: baseUrlFor(9526, 'openai'), apiKey: 'vantrel-local-byok', model: 'vantrel/fast' };
  const anthropic = { ...openai, baseUrl: baseUrlFor(9526, 'anthropic') };

  it('environment variables', () => {
    expect(snippet('openai', 'env', openai)).toBe('OPENAI_BASE_URL=http://127.0.0.1:9526/v1\nOPENAI_API_KEY=vantrel-local-byok');
    expect(snippet('anthropic', 'env', anthropic)).toBe(
      'ANTHROPIC_BASE_URL=http://127.0.0.1:9526\nANTHROPIC_API_KEY=vantrel-local-byok\nANTHROPIC_MODEL=vantrel/fast');
  });

  it('JSON, indented by two spaces', () => {
    expect(snippet('anthropic', 'json', anthropic)).toBe(
      '{\n  "base_url": "http://127.0.0.1:9526",\n  "api_key": "vantrel-local-byok",\n  "model": "vantrel/fast"\n}');
  });

  it('cURL for each protocol', () => {
    expect(snippet('openai', 'curl', openai)).toBe([
      'curl http://127.0.0.1:9526/v1/chat/completions \\',
      "  -H 'Content-Type: application/json' \\",
      "  -H 'Authorization: Bearer vantrel-local-byok' \\",
      `  -d '{"model":"vantrel/fast","messages":[{"role":"user","content":"Hello"}]}'`,
    ].join('\n'));
    expect(snippet('anthropic', 'curl', anthropic)).toBe([
      'curl http://127.0.0.1:9526/v1/messages \\',
      "  -H 'Content-Type: application/json' \\",
      "  -H 'x-api-key: vantrel-local-byok' \\",
      "  -H 'anthropic-version: 2023-06-01' \\",
      `  -d '{"model":"vantrel/fast","max_tokens":1024,"messages":[{"role":"user","content":"Hello"}]}'`,
    ].join('\n'));
  });

  it("quotes an apostrophe as '\\''", () => {
    expect(shellQuote("it's")).toBe("'it'\\''s'");
    expect(snippet('openai', 'curl', { ...openai, model: "o'x" })).toContain(`"model":"o'\\''x"`);
  });
});

describe('custom agent image', () => {
  it.each([
    [{ type: 'image/png', size: MAX_IMAGE_BYTES }, null],
    [{ type: 'image/png', size: MAX_IMAGE_BYTES + 1 }, 'Choose a PNG, JPEG or WebP image under 2 MB.'],
    [{ type: 'image/svg+xml', size: 10 }, 'Choose a PNG, JPEG or WebP image under 2 MB.'],
    [{ type: 'image/webp', size: 10 }, null],
  ])('%j', (file, expected) => {
    expect(checkImageFile(file)).toBe(expected);
  });

  it('cuts the centred square', () => {
    expect(centredSquare(300, 100)).toEqual({ sx: 100, sy: 0, side: 100 });
    expect(centredSquare(100, 301)).toEqual({ sx: 0, sy: 100, side: 100 });
  });
});
