import { CHANNEL_KEY, type ShellApi, type ShellChannel } from './contract';
import { readJsonLines } from './ndjson';

// The page served by `vantrel --serve-ui` reaches the commands over HTTP:
// POST /ipc/{cmd} answers newline-delimited {"progress"} lines and one
// {"ok"} or {"error"} line; GET /ipc/events streams {"event","payload"} lines.
// The token arrives once in the address fragment and then lives only in this
// tab's sessionStorage (never in localStorage, a log or the address bar).

const TOKEN_KEY = 'vantrel.ui.token';

/** Takes the token from "#token=..." (removing the fragment) or from sessionStorage. */
export function takeToken(): string | null {
  const match = /^#(?:.*&)?token=([^&]+)/.exec(window.location.hash);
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

/** A call whose connection ended (or broke) before its answer line came. */
export class ConnectionEnded extends Error {
  constructor() {
    super('The connection to Vantrel ended before an answer arrived');
    this.name = 'ConnectionEnded';
  }
}

function channelIds(args: Record<string, unknown>): number[] {
  const ids: number[] = [];
  for (const value of Object.values(args)) {
    if (value && typeof value === 'object' && CHANNEL_KEY in value) {
      ids.push(Number((value as Record<string, unknown>)[CHANNEL_KEY]));
    }
  }
  return ids;
}

export function createHttpShell(token: string, fetchImpl: typeof fetch = window.fetch.bind(window)): ShellApi {
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };

  // Channels made by the page; a call's progress lines go to the channel in its arguments.
  const channels = new Map<number, ShellChannel<unknown>>();
  let nextChannel = 1;
  class Channel<T = unknown> implements ShellChannel<T> {
    readonly id = nextChannel++;
    onmessage: (message: T) => void = () => {};
    constructor() {
      channels.set(this.id, this as ShellChannel<unknown>);
    }
  }

  async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const ids = channelIds(args);
    try {
        const response = await fetchImpl(`/ipc/${cmd.replace(/[^A-Za-z0-9_:.-]/g, encodeURIComponent)}`, {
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
      const reading = readJsonLines(response.body, (line) => {
        if (!line || typeof line !== 'object') return;
        const value = line as Record<string, unknown>;
        if ('progress' in value) {
          for (const id of ids) channels.get(id)?.onmessage(value.progress);
        } else if ('ok' in value) {
          settled = true;
          result = value.ok;
        } else if ('error' in value) {
          settled = true;
          failure = String(value.error);
        }
      });
      // A connection cut mid-answer fails the read itself; one closed after
      // the last line reads to its end. Both leave the call unanswered.
      await reading.catch((cut: unknown) => { if (!settled) throw new ConnectionEnded(); throw cut; });
      if (failure !== null) throw new Error(failure);
      if (!settled) throw new ConnectionEnded();
      return result as T;
    } finally {
      for (const id of ids) channels.delete(id);
    }
  }

  // One event stream shared by every listener, reopened after it ends.
  const listeners = new Map<string, Set<Handler>>();
  let streamRunning = false;
  async function runEventStream() {
    if (streamRunning) return;
    streamRunning = true;
    let retryMs = 250;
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
      if (listeners.size === 0) break;
      await new Promise((resolve) => setTimeout(resolve, retryMs));
      retryMs = Math.min(retryMs * 2, 5000);
    }
    streamRunning = false;
  }

  async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const wrapped = handler as Handler;
    set.add(wrapped);
    void runEventStream();
    return () => {
      set!.delete(wrapped);
      if (set!.size === 0) listeners.delete(event);
    };
  }

  return { kind: 'http', invoke, listen, Channel };
}
