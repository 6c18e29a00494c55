// The page's view of its host. Inside the desktop window the host installs
// `window.__VANTREL_SHELL__`; with `vantrel --serve-ui` the same interface is
// built over HTTP by httpShell.ts; otherwise there is none and the page runs
// as "Browser preview" on sample data.

export type ShellKind = 'window' | 'http';

export type ResizeEdge =
  | 'North' | 'South' | 'East' | 'West'
  | 'NorthEast' | 'NorthWest' | 'SouthEast' | 'SouthWest';

export type Unlisten = () => void;

export interface UpdateInfo {
  version: string;
  notes?: string | null;
  date?: string | null;
}

export type UpdateProgress =
  | { event: 'Started'; contentLength?: number | null }
  | { event: 'Progress'; chunkLength: number }
  | { event: 'Finished' };

export interface VantrelShell {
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
    startResize(edge: ResizeEdge): Promise<void>;
  };
  updater: {
    check(timeoutMs: number): Promise<UpdateInfo | null>;
    install(onProgress: (p: UpdateProgress) => void): Promise<void>;
    closeHandle(): Promise<void>;
  };
  restart(): Promise<void>;
  openUrl(url: string): Promise<void>;
}

declare global {
  interface Window {
    __VANTREL_SHELL__?: VantrelShell;
  }
}

let httpShell: VantrelShell | null = null;

/** Installs the HTTP transport; called once at start when a token was found. */
export function setHttpShell(shell: VantrelShell | null): void {
  httpShell = shell;
}

/** The host, looked up anew at every use: the window's object first, then the HTTP transport. */
export function getShell(): VantrelShell | null {
  if (typeof window !== 'undefined' && window.__VANTREL_SHELL__) return window.__VANTREL_SHELL__;
  return httpShell;
}

export function isDesktopWindow(): boolean {
  return getShell()?.kind === 'window';
}
