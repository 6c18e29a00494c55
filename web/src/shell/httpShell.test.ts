import { afterEach, describe, expect, it, vi } from 'vitest';
import { createHttpShell, takeToken } from './httpShell';

function streamOf(chunks: string[]): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  return new ReadableStream({
    start(controller) {
      for (const chunk of chunks) controller.enqueue(encoder.encode(chunk));
      controller.close();
    },
  });
}

const answer = (chunks: string[], status = 200) => new Response(streamOf(chunks), { status });

describe('takeToken', () => {
  afterEach(() => {
    window.sessionStorage.clear();
    window.history.replaceState(null, '', '/');
  });

  it('takes the token from the fragment, removes the fragment and keeps it for this tab only', () => {
    window.history.replaceState(null, '', '/index.html?x=1#token=abc%2Bdef');
    expect(takeToken()).toBe('abc+def');
    expect(window.location.href).toBe(`${window.location.origin}/index.html?x=1`);
    expect(window.localStorage.length).toBe(0);
    expect(takeToken()).toBe('abc+def');
  });

  it('finds none without fragment or stored token', () => {
    expect(takeToken()).toBeNull();
  });
});

describe('HTTP shell', () => {
  it('posts the arguments with the token and hands progress over in order before the answer', async () => {
    const fetchMock = vi.fn(async () => answer(['{"progress":1}\n{"prog', 'ress":{"b":2}}\n', '{"ok":{"done":true}}\n']));
    const shell = createHttpShell('T', fetchMock as unknown as typeof fetch);
    const progress: unknown[] = [];
    const channel = new shell.Channel();
    channel.onmessage = (v) => progress.push(v);
    await expect(shell.invoke('debug_curl', { id: 'x', onProgress: { __channel: channel.id } })).resolves.toEqual({ done: true });
    expect(progress).toEqual([1, { b: 2 }]);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/ipc/debug_curl');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer T');
    expect(JSON.parse(init.body as string)).toEqual({ id: 'x', onProgress: { __channel: channel.id } });
  });

  it('turns an error line into a failure with its text, and a cut answer into a failure', async () => {
    const shell = createHttpShell('T', (async () => answer(['{"error":"Command Get_Snapshot not found"}'])) as unknown as typeof fetch);
    await expect(shell.invoke('Get_Snapshot', {})).rejects.toThrow('Command Get_Snapshot not found');
    const cut = createHttpShell('T', (async () => answer(['{"progress":1}\n'])) as unknown as typeof fetch);
    await expect(cut.invoke('x', {})).rejects.toThrow(/ended before an answer/);
    const refused = createHttpShell('T', (async () => new Response('forbidden', { status: 403 })) as unknown as typeof fetch);
    await expect(refused.invoke('x', {})).rejects.toThrow('forbidden');
  });

  it('delivers events to their listeners and reconnects after the stream ends', async () => {
    let opened = 0;
    const fetchMock = vi.fn(async () => {
      opened += 1;
      return opened === 1
        ? answer(['{"event":"gateway-lifecycle-error","payload":"first"}\n{"event":"other","payload":1}\n'])
        : answer(['{"event":"gateway-lifecycle-error","payload":"second"}\n']);
    });
    const shell = createHttpShell('T', fetchMock as unknown as typeof fetch);
    const seen: unknown[] = [];
    const stop = await shell.listen('gateway-lifecycle-error', (p) => seen.push(p));
    await vi.waitFor(() => expect(seen).toEqual(['first', 'second']), { timeout: 3000 });
    stop();
    expect((fetchMock.mock.calls[0] as unknown[])[0]).toBe('/ipc/events');
  });
});
