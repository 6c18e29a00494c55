import { afterEach, describe, expect, it, vi } from 'vitest';
import { debugCurl, getSnapshot } from '../api/commands';
import { createHttpShell } from './httpShell';
import { getShell, setHttpShell } from './shellApi';

const ndjson = (lines: unknown[]) => new Response(lines.map((l) => `${JSON.stringify(l)}\n`).join(''));

describe('host over the HTTP transport', () => {
  afterEach(() => setHttpShell(null));

  // The new image closes the restart call's connection: a cut after the
  // accepted line is the restart happening; anything else is a failure.
  it.each([
    ['accepted, then cut mid-answer', ['{"progress":"restarting"}\n'], true, null],
    ['accepted, then closed', ['{"progress":"restarting"}\n'], false, null],
    ['accepted, then refused', ['{"progress":"restarting"}\n', '{"error":"exec failed: Permission denied"}\n'], false, 'exec failed: Permission denied'],
    ['cut before it was accepted', [], true, /ended before an answer/],
  ])('restart: %s', async (_, lines, cut, failure) => {
    const encoder = new TextEncoder();
    // What came is read first; the end follows on the next read.
    const pending = [...lines];
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        const line = pending.shift();
        if (line !== undefined) controller.enqueue(encoder.encode(line));
        else if (cut) controller.error(new TypeError('network error'));
        else controller.close();
      },
    });
    setHttpShell(createHttpShell('T', (async () => new Response(body)) as unknown as typeof fetch));
    const restarting = getShell()!.restart();
    if (failure === null) await expect(restarting).resolves.toBeUndefined();
    else await expect(restarting).rejects.toThrow(failure);
  });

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
