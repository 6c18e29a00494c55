// The contract between the page and the back end: the same calls, progress
// channels and events in the desktop window and over loopback HTTP
// (`vantrel --serve-ui`). The C++ side is src/lib/bridge.hpp; the HTTP
// transport is described in src/shell/ui_server.hpp.

/** Which transport carries the page. */
export type ShellKind = "window" | "http";

/** A progress channel as it travels inside a call's arguments. */
export type ChannelRef = { readonly __channel: number };
export const CHANNEL_KEY = "__channel" as const;

/** One call of the page: a command or a reserved shell operation. */
export type ShellCall = { id: number; cmd: string; args: Record<string, unknown> };

/** The answer of one call. */
export type ShellAnswer = { id: number; ok: unknown } | { id: number; error: string };

/** One message of a call's progress channel; always before the call's answer. */
export type ShellProgress = { id: number; channel: number; message: unknown };

/** An event from the back end. */
export type ShellEvent = { event: string; payload: unknown };

/** Over HTTP, one line of a POST /ipc/{cmd} answer (newline-delimited JSON). */
export type HttpAnswerLine = { progress: unknown } | { ok: unknown } | { error: string };

/** Over HTTP, one line of the GET /ipc/events stream. */
export type HttpEventLine = ShellEvent;

/** The one event the back end sends: payload one message string. */
export const LIFECYCLE_ERROR_EVENT = "gateway-lifecycle-error" as const;

/** Reserved shell operations, invoked like commands. */
export const ShellOps = {
  appVersion: "shell:app_version",
  windowClose: "shell:window_close",
  windowMinimize: "shell:window_minimize",
  windowToggleMaximize: "shell:window_toggle_maximize",
  windowStartDragging: "shell:window_start_dragging",
  /** args { direction: ResizeDirection } */
  windowStartResizeDragging: "shell:window_start_resize_dragging",
  /** args { timeoutMs? } -> null | UpdateInfo */
  updaterCheck: "shell:updater_check",
  /** args { rid, onEvent: ChannelRef }; channel messages UpdaterEvent */
  updaterInstall: "shell:updater_install",
  /** args { rid } */
  updaterClose: "shell:updater_close",
  /** restarts in place, without the safe quit */
  restart: "shell:restart",
  /** args { url }: one of the three About addresses. Over HTTP only checked; the page opens it itself. */
  openUrl: "shell:open_url",
  /** args { event }: window transport only (HTTP uses GET /ipc/events) */
  listen: "shell:listen",
  unlisten: "shell:unlisten",
} as const;
export type ShellOp = (typeof ShellOps)[keyof typeof ShellOps];

export const RESIZE_DIRECTIONS = [
  "North",
  "South",
  "East",
  "West",
  "NorthEast",
  "NorthWest",
  "SouthEast",
  "SouthWest",
] as const;
export type ResizeDirection = (typeof RESIZE_DIRECTIONS)[number];

export type UpdateInfo = { version: string; date: string | null; body: string | null; rid: number };
export type UpdaterEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** The object the page finds as `window.__VANTREL_SHELL__` (or the fetch shim builds). */
export interface ShellChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
}
export interface ShellApi {
  readonly kind: ShellKind;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>;
  Channel: new <T = unknown>() => ShellChannel<T>;
}
