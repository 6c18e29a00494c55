import { readJsonLines } from './ndjson';
import type { Unlisten, VantrelShell } from './shellApi';

// The page served by `vantrel --serve-ui` reaches the commands over HTTP:
// POST /ipc/{cmd} answers newline-delimited {"progress"} lines and one
// {"ok"} or {"error"} line; GET /ipc/events streams {"event","payload"} lines.
// The token arrives once in the address fragment and then lives only in this
// tab's sessionStorage (never in localStorage, a log or the address bar).

const TOKEN_KEY = 'vantrel.ui.token';

/** Takes the token from "#token=..." (removing the fragment) or from sessionStorage. */
export function takeToken(): string | null {
  const hash = window.location.hash;
  const match = /^#(?:.*&)?token=([^&]+)/.exec(hash);
  if (match) {
    const token = decodeURIComponent(match[1]);
    try {
      window.sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      // Storage refused: the token lasts for this page only.
    }
    const { pathname, search } = window.location;
    window.history.replaceState(window.history.state, '', pathname + search);
    return token;
  }
  try {
    return window.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

type Handler = (payload: unknown) => void;

export function createHttpShell(token: string, fetchImpl: typeof fetch = window.fetch.bind(window)): VantrelShell {
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };

  async function invoke(cmd: string, args: Record<string, unknown>, onProgress?: (v: unknown) => void) {
    const response = await fetchImpl(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers,
      body: JSON.stringify(args),
      cache: 'no-store',
    });
    if (!response.ok || !response.body) {
      throw new Error((await response.text().catch(() => '')) || `HTTP ${response.status}`);
    }
    let settled = false;
    let result: unknown = null;
    let failure: string | null = null;
    await readJsonLines(response.body, (line) => {
      const value = line as Record<string, unknown>;
      if (value && typeof value === 'object') {
        if ('progress' in value) onProgress?.(value.progress);
        else if ('ok' in value) { settled = true; result = value.ok; }
        else if ('error' in value) { settled = true; failure = String(value.error); }
      }
    });
    if (failure !== null) throw new Error(failure);
    if (!settled) throw new Error('The connection to Vantrel ended before an answer arrived');
    return result;
  }

  // One event stream shared by every listener, reopened after it ends.
  const listeners = new Map<string, Set<Handler>>();
  let streamRunning = false;
  let retryMs = 250;
  async function runEventStream() {
    if (streamRunning) return;
    streamRunning = true;
    while (listeners.size > 0) {
      try {
        const response = await fetchImpl('/ipc/events', { headers, cache: 'no-store' });
        if (response.ok && response.body) {
          retryMs = 250;
          await readJsonLines(response.body, (line) => {
            const value = line as { event?: unknown; payload?: unknown };
            if (typeof value?.event !== 'string') return;
            for (const handler of listeners.get(value.event) ?? []) handler(value.payload);
          });
        }
      } catch {
        // Reconnect below.
      }
      await new Promise((resolve) => setTimeout(resolve, retryMs));
      retryMs = Math.min(retryMs * 2, 5000);
    }
    streamRunning = false;
  }

  async function listen(event: string, handler: Handler): Promise<Unlisten> {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    void runEventStream();
    return () => {
      set!.delete(handler);
      if (set!.size === 0) listeners.delete(event);
    };
  }

  const none = async () => {};
  return {
    kind: 'http',
    invoke,
    listen,
    appVersion: async () => String(await invoke('app_version', {}).catch(() => '')),
    window: { close: none, minimize: none, toggleMaximize: none, startDrag: none, startResize: none },
    updater: {
      check: async () => null,
      install: async () => { throw new Error('Browser preview — updates are available in the desktop app.'); },
      closeHandle: none,
    },
    restart: none,
    openUrl: async (url: string) => {
      if (/^https?:\/\//i.test(url)) window.open(url, '_blank', 'noopener,noreferrer');
    },
  };
}
