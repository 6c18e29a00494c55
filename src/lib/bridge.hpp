#pragma once
// The contract between the page and the back end, the same in the desktop
// window (a script-message bridge) and over loopback HTTP (`--serve-ui`);
// web/src/shell/contract.ts is its TypeScript side.
//
// The page sees one object, `window.__VANTREL_SHELL__` in the window or the
// fetch shim over HTTP, with:
//   invoke(cmd, args) -> Promise<result>   one call
//   listen(event, handler) -> Promise<unlisten>
//   Channel                                  a progress channel (`onmessage`)
//   kind: "window" | "http"
//
// A call travels as {"id": n, "cmd": name, "args": {...}}. `args` is one
// JSON object of camelCase keys; a progress channel inside it is written as
// {"__channel": n}, n chosen by the page and unique among its open calls.
// The answer is {"id": n, "ok": value} or {"id": n, "error": "message"};
// progress arrives as {"id": n, "channel": c, "message": value}, always
// before the answer of its call. Events arrive as {"event": name,
// "payload": value}.
//
// Besides the 34 commands the page may invoke the reserved shell
// operations below. Over HTTP the window operations do nothing and answer
// null. The one event the back end sends is "gateway-lifecycle-error"
// (`kLifecycleErrorEvent`, startup.hpp), its payload one message string.

#include <array>
#include <string_view>

namespace vantrel::lib::bridge {

// The key under which a progress channel is written inside `args`.
inline constexpr std::string_view kChannelKey = "__channel";

// What `kind` says about the transport the page runs on.
inline constexpr std::string_view kKindWindow = "window";
inline constexpr std::string_view kKindHttp = "http";

// Reserved shell operations.
inline constexpr std::string_view kAppVersion = "shell:app_version";    // -> "0.1.7"
inline constexpr std::string_view kWindowClose = "shell:window_close";  // hides the window
inline constexpr std::string_view kWindowMinimize = "shell:window_minimize";
inline constexpr std::string_view kWindowToggleMaximize = "shell:window_toggle_maximize";
inline constexpr std::string_view kWindowStartDragging = "shell:window_start_dragging";
// args {"direction": one of kResizeDirections}
inline constexpr std::string_view kWindowStartResizeDragging = "shell:window_start_resize_dragging";
// -> null, or {"version", "date", "body", "rid"}; args {"timeoutMs"?}
inline constexpr std::string_view kUpdaterCheck = "shell:updater_check";
// args {"rid", "onEvent": channel}; events {"event": "Started"|"Progress"|"Finished", "data"}
inline constexpr std::string_view kUpdaterInstall = "shell:updater_install";
// args {"rid"}: drops the update handle
inline constexpr std::string_view kUpdaterClose = "shell:updater_close";
// Restarts the application in place (same process id), without the safe
// quit: agents stay connected to the gateway the new image starts again.
// It answers only when it fails; otherwise the connection ends with the old
// image, and over HTTP the new image serves on a new address with a new
// token (printed again).
inline constexpr std::string_view kRestart = "shell:restart";
// args {"url"}: one of the three About addresses, else refused
inline constexpr std::string_view kOpenUrl = "shell:open_url";
// args {"event"}: window transport only; over HTTP events are read with
// GET /ipc/events.
inline constexpr std::string_view kListen = "shell:listen";
inline constexpr std::string_view kUnlisten = "shell:unlisten";

inline constexpr std::array<std::string_view, 8> kResizeDirections = {
    "North", "South", "East", "West", "NorthEast", "NorthWest", "SouthEast", "SouthWest"};

}  // namespace vantrel::lib::bridge
