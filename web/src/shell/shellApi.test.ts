import { afterEach, describe, expect, it, vi } from 'vitest';
import { debugCurl, getSnapshot } from '../api/commands';
import { createHttpShell } from './httpShell';
import { getShell, setHttpShell } from './shellApi';

const ndjson = (lines: unknown[]) => new Response(lines.map((l) => `${JSON.stringify(l)}\n`).join(''));

describe('host over the HTTP transport', () => {
  afterEach(() => setHttpShell(null));

  it('a command with progress sends a channel reference and hands every progress value to the caller', async () => {
    const bodies: Array<[string, unknown]> = [];
    const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
      bodies.push([url, JSON.parse(init.body as string)]);
      return ndjson([{ progress: { type: 'started' } }, { progress: { type: 'head', status: 200 } }, { ok: { status: 200 } }]);
    });
    setHttpShell(createHttpShell('T', fetchMock as unknown as typeof fetch));
    const seen: unknown[] = [];
    await expect(debugCurl({ id: 'c1', endpoint: '/v1/chat/completions', body: {}, headers: {} }, (v) => seen.push(v)))
      .resolves.toEqual({ status: 200 });
    expect(seen).toEqual([{ type: 'started' }, { type: 'head', status: 200 }]);
    const [url, body] = bodies[0] as [string, Record<string, unknown>];
    expect(url).toBe('/ipc/debug_curl');
    expect(body).toMatchObject({ id: 'c1', endpoint: '/v1/chat/completions', headers: {} });
    expect(body.onProgress).toEqual({ __channel: expect.any(Number) });
  });

  it('a command failure reaches the caller as its text; shell operations travel as reserved names', async () => {
    const names: string[] = [];
    const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
      names.push(`${url} ${init.body}`);
      return url.endsWith('get_snapshot') ? ndjson([{ error: 'open Vantrel database' }]) : ndjson([{ ok: null }]);
    });
    setHttpShell(createHttpShell('T', fetchMock as unknown as typeof fetch));
    await expect(getSnapshot()).rejects.toThrow('open Vantrel database');
    await getShell()!.window.startResize('SouthWest');
    expect(names.at(-1)).toBe('/ipc/shell:window_start_resize_dragging {"direction":"SouthWest"}');
  });
});
