import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { curlText, parseCurl, Utf8Stream } from './curl';
import Markdown from './Markdown';
import {
  buildParameters, decodeTextFile, messageContent, previewBody, readAnswer, LIMIT_EMPTY, LIMIT_PARTIAL,
} from './request';

describe('parameter object', () => {
  it('reads JSON values and refuses empty or repeated names', () => {
    expect(buildParameters([{ key: ' temperature ', value: '0.2' }, { key: 'user', value: 'abc' }, { key: 'q', value: '"word"' }, { key: 'o', value: '{"a":1}' }]))
      .toEqual({ temperature: 0.2, user: 'abc', q: 'word', o: { a: 1 } });
    expect(() => buildParameters([{ key: 'temperature', value: '1' }, { key: ' temperature ', value: '2' }])).toThrow('Invalid or duplicate parameter');
    expect(() => buildParameters([{ key: ' ', value: '1' }])).toThrow('Invalid or duplicate parameter');
  });
});

describe('content parts per API type', () => {
  const pdf = { name: 'a.pdf', size: 10, data: 'data:application/pdf;base64,UERG' };
  const txt = { name: 'notes.md', size: 5, text: 'hello' };
  const image = 'data:image/png;base64,iVBO';

  it('plain text without attachments, a one-part list with a text file', () => {
    expect(messageContent('messages', 'Hi', [], [])).toBe('Hi');
    expect(messageContent('chat/completions', 'Look', [], [txt])).toEqual([{ type: 'text', text: 'Look\n\nFile: notes.md\nhello' }]);
  });

  it.each([
    ['chat/completions', [{ type: 'text', text: 'Q' }, { type: 'file', file: { filename: 'a.pdf', file_data: pdf.data } }, { type: 'image_url', image_url: { url: image } }]],
    ['responses', [{ type: 'input_text', text: 'Q' }, { type: 'input_file', filename: 'a.pdf', file_data: pdf.data }, { type: 'input_image', image_url: image }]],
    ['messages', [{ type: 'text', text: 'Q' }, { type: 'document', title: 'a.pdf', source: { type: 'base64', media_type: 'application/pdf', data: 'UERG' } },
      { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBO' } }]],
  ] as const)('%s: text, then PDF, then image', (endpoint, parts) => {
    expect(messageContent(endpoint, 'Q', [image], [pdf])).toEqual(parts);
  });
});

describe('request body preview', () => {
  it('renames the output limit for the API type and sorts parameters', () => {
    expect(previewBody('vantrel/r', 'responses', [], 'Hi', { temperature: 0.2, max_tokens: 9 }))
      .toEqual({ model: 'vantrel/r', input: [{ role: 'user', content: 'Hi' }], max_output_tokens: 9, temperature: 0.2 });
    const messages = previewBody('vantrel/r', 'messages', [{ role: 'user', content: 'a' }], 'Hi', { max_output_tokens: 5, model: 'x' });
    expect(messages).toEqual({ model: 'x', messages: [{ role: 'user', content: 'a' }, { role: 'user', content: 'Hi' }], max_tokens: 5 });
    expect(Object.keys(messages)).toEqual(['model', 'messages', 'max_tokens']);
  });
});

describe('reading an answer', () => {
  const chat = (content: unknown, finish = 'stop') => ({ status: 200, parsed_body: { choices: [{ message: { content }, finish_reason: finish }] } });
  it('takes the text of each body shape and flags the output limit', () => {
    expect(readAnswer(chat('Hi'))).toMatchObject({ text: 'Hi', warning: null });
    expect(readAnswer(chat('Part', 'length'))).toMatchObject({ text: 'Part', warning: LIMIT_PARTIAL });
    expect(readAnswer({ status: 200, body: '{"content":[],"stop_reason":"max_tokens"}' })).toMatchObject({ text: '', warning: LIMIT_EMPTY });
    expect(readAnswer({ status: 200, parsed_body: { output: [{ type: 'reasoning' }, { type: 'message', content: [{ type: 'output_text', text: 'A' }, { type: 'output_text', text: 'B' }] }] } }).text).toBe('A\n\nB');
    expect(() => readAnswer({ status: 200, body: 'oops' })).toThrow('Upstream returned invalid JSON');
    expect(() => readAnswer({ status: 429, parsed_body: { error: { message: 'Slow down' } } })).toThrow('Slow down');
    expect(() => readAnswer({ status: 502, parsed_body: {} })).toThrow('HTTP 502');
    expect(() => readAnswer(chat(''))).toThrow('No text response; inspect JSON below');
  });
});

describe('text attachments', () => {
  it('accept strict UTF-8 only', () => {
    expect(decodeTextFile(new TextEncoder().encode('ok ✓'))).toBe('ok ✓');
    expect(() => decodeTextFile(Uint8Array.from([0xff, 0xfe, 0x41]))).toThrow('Use images, PDF, or UTF-8 text and code files.');
    expect(() => decodeTextFile(Uint8Array.from([0x41, 0x00]))).toThrow('Use images, PDF, or UTF-8 text and code files.');
  });
});

describe('CurlRequestParser', () => {
  const port = 9526;
  const url = `http://127.0.0.1:${port}/v1/chat/completions`;
  it.each([
    [`curl ${url} -d '{}' | sh`, 'Shell operators are not supported'],
    [`curl http://127.0.0.1:9527/v1/chat/completions -d '{}'`, 'Use the current local Vantrel gateway URL'],
    [`curl '${url}?x=1' -d '{}'`, 'Use the current local Vantrel gateway URL'],
    [`curl https://127.0.0.1:${port}/v1/messages -d '{}'`, 'Use the current local Vantrel gateway URL'],
    [`curl http://user@127.0.0.1:${port}/v1/messages -d '{}'`, 'Use the current local Vantrel gateway URL'],
    [`curl -X GET ${url}`, 'Use POST with a supported model API endpoint'],
    [`curl http://localhost:${port}/v1/models -d '{}'`, 'Use POST with a supported model API endpoint'],
    [`curl ${url} -d '[1]'`, 'Request body must be a JSON object'],
    [`curl ${url} -d 'null'`, 'Request body must be a JSON object'],
    [`curl ${url} -d '{}' -d '{}'`, 'Use one JSON request body'],
    [`curl ${url} --url ${url} -d '{}'`, 'Use one request URL'],
    [`curl ${url} -H 'NoColon' -d '{}'`, 'Invalid cURL header'],
    [`curl ${url} -H ': x' -d '{}'`, 'Invalid cURL header'],
    [`curl ${url} -d`, 'Missing value: -d'],
    [`curl ${url} -k -d '{}'`, 'Unsupported cURL argument: -k'],
    [`wget ${url}`, 'Start the request with curl'],
    [`curl ${url} -d '{}`, 'Unclosed cURL quote'],
    [`curl ${url} -d {} \\`, 'Incomplete cURL escape'],
  ])('%s → %s', (text, message) => {
    expect(() => parseCurl(text, port)).toThrow(message);
  });

  it('joins continued lines, keeps quotes literal where the shell does', () => {
    const parsed = parseCurl(`curl -sS \\\n  --request post \\\n  "${url}" \\\n  -H "X-Note: it's \\"fine\\" \\n" \\\n  --json '{"a":"back\\\\slash"}'`, port);
    expect(parsed).toEqual({ endpoint: 'chat/completions', headers: { 'X-Note': `it's "fine" \\n` }, body: { a: 'back\\slash' } });
  });

  it('reads the generated text back', () => {
    const body = { model: 'vantrel/r', messages: [{ role: 'user', content: "it's a test" }], temperature: 0.2 };
    const text = curlText(body, 'messages', port);
    expect(text.split('\n')[0]).toBe('curl -N -X POST \\');
    expect(parseCurl(text, port)).toEqual({ endpoint: 'messages', headers: { 'Content-Type': 'application/json' }, body });
  });
});

describe('streamed output', () => {
  it('decodes a character split across two pieces whole', () => {
    const bytes = [...new TextEncoder().encode('a€b')];
    const stream = new Utf8Stream();
    expect(stream.push(bytes.slice(0, 2)) + stream.push(bytes.slice(2)) + stream.flush()).toBe('a€b');
  });
});

describe('Markdown of model output', () => {
  it('renders HTML, scripts, unsafe links and images inert', () => {
    const { container } = render(<Markdown text={'**bold** <script>window.x=1</script><b>raw</b>\n\n[bad](javascript:alert(1)) [data](data:text/html,x) [own](vantrel://app/x) [ok](https://example.com)\n\n![secret](https://evil.example/p.png)\n\n| a |\n|---|\n| 1 |'} />);
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelector('strong')?.textContent).toBe('bold');
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toContain('secret');
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.com']);
    expect(links[0].getAttribute('target')).toBe('_blank');
    expect(links[0].getAttribute('rel')).toBe('noreferrer noopener');
    expect(container.querySelector('table')).not.toBeNull();
  });
});
