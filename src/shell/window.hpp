#pragma once
// The desktop window: the page in a WebKitGTK view, served from the
// embedded assets on "vantrel://app" with its Content-Security-Policy, the
// page's calls over a script-message bridge, the tray icon with its menu,
// close-to-hide, and the stop signals turned into the safe quit.
//
// Threads: GTK runs on the thread that calls `open_display` and `run` (the
// main thread); the run time's workers call `emit`, `show_main`,
// `request_exit` and the command replies. Everything that reaches the page
// (answers, progress messages, events) passes through one queue drained on
// the main thread, so a call's progress always comes before its answer.
//
// The page finds `window.__VANTREL_SHELL__` = {invoke, listen, Channel,
// kind: "window"} (lib/bridge.hpp has the contract).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/commands.hpp"
#include "lib/events.hpp"
#include "lib/shell.hpp"
#include "shell/http_operations.hpp"
#include "shell/ui_server.hpp"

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

// Connects to the display; false when there is none (the caller then
// serves the page over loopback HTTP instead).
bool open_display();

class WindowShell final : public lib::Shell {
 public:
  explicit WindowShell(WindowOptions options);
  ~WindowShell() override;

  std::string_view kind() const override;
  void emit(std::string_view event, boost::json::value payload) override;
  void show_main() override;
  void request_exit(int status) override;
  [[nodiscard]] Result<void> open_url(std::string_view url) override;

  // Builds the window, the tray icon and the signal handlers for
  // `context` (whose shell is this one) and runs GTK's loop on this thread
  // until `request_exit`. Returns the requested status.
  int run(std::shared_ptr<const lib::CommandContext> context);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::shell
