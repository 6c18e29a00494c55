// The page's view of its host. Inside the desktop window the host installs
// `window.__VANTREL_SHELL__` (a `ShellApi` of contract.ts); with
// `vantrel --serve-ui` httpShell.ts builds the same object over HTTP;
// otherwise there is none and the page runs as "Browser preview" on sample data.
// `Host` wraps either one in the operations the page uses.

import {
  CHANNEL_KEY, ShellOps, type ResizeDirection, type ShellApi, type ShellKind, type UpdateInfo, type UpdaterEvent,
} from './contract';
import { ConnectionEnded } from './httpShell';

export type { ResizeDirection, ShellApi, ShellKind, UpdateInfo, UpdaterEvent };
export type Unlisten = () => void;

export interface Host {
  readonly kind: ShellKind;
  /** Calls one back-end command. Progress values of the call reach `onProgress` in order, before the answer. */
  invoke(cmd: string, args: Record<string, unknown>, onProgress?: (value: unknown) => void): Promise<unknown>;
  /** Starts listening to a back-end event; events raised before anyone listened are delivered first. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  appVersion(): Promise<string>;
  window: {
    close(): Promise<void>;
    minimize(): Promise<void>;
    toggleMaximize(): Promise<void>;
    startDrag(): Promise<void>;
    startResize(direction: ResizeDirection): Promise<void>;
  };
  updater: {
    check(timeoutMs: number): Promise<UpdateInfo | null>;
    install(rid: number, onEvent: (event: UpdaterEvent) => void): Promise<void>;
    close(rid: number): Promise<void>;
  };
  restart(): Promise<void>;
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __VANTREL_SHELL__?: ShellApi;
  }
}

let httpApi: ShellApi | null = null;
const hosts = new WeakMap<ShellApi, Host>();

/** Installs the HTTP transport; called once at start when a token came with the page. */
export function setHttpShell(api: ShellApi | null): void {
  httpApi = api;
}

/** The host, looked up anew at every use: the window's object first, then the HTTP transport. */
export function getShell(): Host | null {
  const api = (typeof window !== 'undefined' && window.__VANTREL_SHELL__) || httpApi;
  if (!api) return null;
  let host = hosts.get(api);
  if (!host) hosts.set(api, (host = makeHost(api)));
  return host;
}

export function isDesktopWindow(): boolean {
  return getShell()?.kind === 'window';
}

function makeHost(api: ShellApi): Host {
  const op = async (name: string, args: Record<string, unknown> = {}) => {
    await api.invoke(name, args);
  };
  const withChannel = <T,>(handler: (message: T) => void) => {
    const channel = new api.Channel<T>();
    channel.onmessage = handler;
    return { [CHANNEL_KEY]: channel.id };
  };
  return {
    kind: api.kind,
    invoke: (cmd, args, onProgress) =>
      api.invoke(cmd, onProgress ? { ...args, onProgress: withChannel(onProgress) } : args),
    listen: (event, handler) => api.listen(event, handler),
    appVersion: async () => String(await api.invoke(ShellOps.appVersion, {})),
    window: {
      close: () => op(ShellOps.windowClose),
      minimize: () => op(ShellOps.windowMinimize),
      toggleMaximize: () => op(ShellOps.windowToggleMaximize),
      startDrag: () => op(ShellOps.windowStartDragging),
      startResize: (direction) => op(ShellOps.windowStartResizeDragging, { direction }),
    },
    updater: {
      check: async (timeoutMs) => (await api.invoke<UpdateInfo | null>(ShellOps.updaterCheck, { timeoutMs })) ?? null,
      install: (rid, onEvent) => op(ShellOps.updaterInstall, { rid, onEvent: withChannel(onEvent) }),
      close: (rid) => op(ShellOps.updaterClose, { rid }),
    },
    restart: async () => {
      if (api.kind !== 'http') return op(ShellOps.restart);
      // Over HTTP the new image closes this call's connection before it can
      // answer; once the call was heard as accepted, that end is the restart.
      let accepted = false;
      try {
        await api.invoke(ShellOps.restart, { onProgress: withChannel((message) => { if (message === 'restarting') accepted = true; }) });
      } catch (failure) {
        if (!(accepted && failure instanceof ConnectionEnded)) throw failure;
      }
    },
    openUrl: async (url) => {
      await api.invoke(ShellOps.openUrl, { url });
      // Over HTTP the back end only checks the address; the page opens it.
      if (api.kind === 'http') window.open(url, '_blank', 'noopener,noreferrer');
    },
  };
}
