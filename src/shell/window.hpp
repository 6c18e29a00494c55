#pragma once
// The desktop window: the page in a WebKitGTK view, served from the
// embedded assets on "vantrel://app" with its Content-Security-Policy, the
// page's calls over a script-message bridge, the tray icon with its menu,
// close-to-hide, and the stop signals turned into the safe quit.
//
// The window and everything that needs the desktop libraries (GTK, WebKit,
// the tray indicator) live in a module of their own (shell/window/), built
// as a shared object and embedded in the executable. `load_window_module`
// loads it at run time, so a gateway without a display never maps those
// libraries. The module binds to the executable's own copy of the rest of
// the program (the executable exports what the module uses): the command
// layer, events and the JSON library have one set of statics.
//
// Threads: GTK runs on the thread that calls `open_display` and `run` (the
// main thread); the run time's workers call `emit`, `show_main`,
// `request_exit` and the command replies. Everything that reaches the page
// (answers, progress messages, events) passes through one queue drained on
// the main thread, so a call's progress always comes before its answer.
//
// The page finds `window.__VANTREL_SHELL__` = {invoke, listen, Channel,
// kind: "window"} (lib/bridge.hpp has the contract).

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/commands.hpp"
#include "lib/shell.hpp"
#include "shell/http_operations.hpp"
#include "shell/ui_server.hpp"
#include "shell/updater_operations.hpp"

namespace vantrel::shell {

struct WindowOptions {
  AssetLookup assets;
  std::string content_security_policy;
  // The page's opener may open these addresses and no other.
  std::vector<std::string> allowed_urls;
  Restart restart;  // empty: the restart operation is refused
  // The updater operations; empty: they are refused.
  std::shared_ptr<UpdaterOperations> updater;
  // A development build's page server ("http://127.0.0.1:1420"); empty:
  // the embedded assets. Developer tools come with it.
  std::string dev_server;
  int width = 1260;
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  // Test builds only: commands on standard input, reports on standard
  // output (lines starting "VANTREL_TEST").
  bool test_hooks = false;
};

class Window : public lib::Shell {
 public:
  // Builds the window, the tray icon and the signal handlers for
  // `context` (whose shell is this one) and runs GTK's loop on this thread
  // until `request_exit`. Returns the requested status.
  virtual int run(std::shared_ptr<const lib::CommandContext> context) = 0;
};

// What the module offers, as one table of entry points.
struct WindowModule {
  // Connects to the display; false when there is none (the caller then
  // serves the page over loopback HTTP instead). Main thread.
  bool (*open_display)();
  // The window for `options`; call after `open_display` returned true.
  std::shared_ptr<Window> (*make_window)(WindowOptions options);
};

// The module's one exported symbol: a function returning its table.
inline constexpr const char* kWindowModuleEntry = "vantrel_window_module";
using WindowModuleEntry = const WindowModule* (*)();

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY):
// only then is the module worth loading.
bool display_named();

// Loads the embedded module (once; later calls return the same table) from
// an anonymous in-memory file. The error is the loader's message, e.g. a
// desktop library missing on this machine.
[[nodiscard]] std::expected<const WindowModule*, std::string> load_window_module();

}  // namespace vantrel::shell

// The entry point itself, defined by the module alone: the program never
// links it and finds it by name (`kWindowModuleEntry`).
extern "C" const vantrel::shell::WindowModule* vantrel_window_module();
