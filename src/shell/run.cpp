#include "shell/run.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/reconnect.hpp"
#include "agents/restore.hpp"
#include "common/version.hpp"
#include "lib/agent_services.hpp"
#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/context.hpp"
#include "lib/safe_quit.hpp"
#include "lib/startup.hpp"
#include "lifecycle/restart.hpp"
#include "lifecycle/watchdog.hpp"
#include "proxy/slot.hpp"
#include "shell/http_shell.hpp"
#include "shell/ui_server.hpp"
#include "shell/updater_operations.hpp"
#include "shell/window.hpp"

namespace vantrel::shell {

namespace asio = boost::asio;

namespace {

struct CommandLine {
  bool version = false;
  bool serve_ui = false;
  std::optional<std::uint16_t> port;
};

std::optional<CommandLine> parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg == "--version") {
      line.version = true;
    } else if (arg == "--serve-ui") {
      line.serve_ui = true;
    } else if (arg == lifecycle::kWatchdogOption) {
      // Only the first argument makes a watchdog; anywhere else it is ignored.
    } else if (arg == "--port" && k + 1 < argc) {
      std::string text = argv[++k];
      char* end = nullptr;
      unsigned long value = std::strtoul(text.c_str(), &end, 10);
      if (text.empty() || text[0] == '-' || *end != '\0' || value > 65535) return std::nullopt;
      line.port = static_cast<std::uint16_t>(value);
    } else {
      return std::nullopt;
    }
  }
  return line;
}

// Every stop signal starts the safe quit; one that arrives while a quit runs
// is dropped, and after a failed quit the next one tries again.
asio::awaitable<void> quit_on_signals(std::unique_ptr<asio::signal_set> signals,
                                      std::shared_ptr<const lib::CommandContext> context) {
  for (;;) {
    auto [ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    lib::request_safe_exit(context);
  }
}

std::optional<Asset> embedded_asset(std::string_view path) {
  auto asset = lib::load_asset(lib::embedded_assets(), path);
  if (!asset) return std::nullopt;
  return Asset{std::string(asset->mime), std::move(asset->bytes)};
}

}  // namespace

int run(int argc, char** argv, RunOptions options) {
  const lib::AgentServices agents{.restore_gateway_at = vantrel::agents::restore_gateway_at,
                                  .reconnect_saved_agents = [](const auto& store) {
                                    return vantrel::agents::reconnect_saved_agents(*store);
                                  }};
  if (auto status = lib::enter(argc, argv, agents)) return *status;
  auto line = parse_command_line(argc, argv);
  if (!line) {
    fmt::print(stderr, "usage: vantrel [--version] [--port N] [--serve-ui]\n");
    return 2;
  }
  if (line->version) {
    fmt::print("vantrel {}\n", kVersion);
    return 0;
  }
  if (auto status = lib::check_build_context()) return *status;
  std::signal(SIGPIPE, SIG_IGN);

  auto setup = lib::Application::setup({.port = line->port, .agents = agents});
  if (!setup) {
    fmt::print(stderr, "Failed to setup app: {}\n", setup.error().message());
    return 1;
  }
  lib::Application& app = **setup;
  const lib::AppContext& context = lib::app_context();

  std::vector<std::string> about_urls(context.about_urls.begin(), context.about_urls.end());
  updater::Config updater_settings = updater_config();
  if (options.adjust_updater) options.adjust_updater(updater_settings);
  auto updates = std::make_shared<UpdaterOperations>(std::move(updater_settings));
  // With a display the page opens in the window; without one it is served
  // over loopback HTTP, so a machine without a desktop still gets the app.
  // The window's module (and the desktop libraries) is loaded only when the
  // environment names a display.
  const WindowModule* window_module = nullptr;
  if (!line->serve_ui && display_named()) {
    if (auto loaded = load_window_module(); !loaded) {
      fmt::print(stderr, "Could not load the desktop window: {}\n", loaded.error());
    } else if ((*loaded)->open_display()) {
      window_module = *loaded;
    }
  }
  const bool windowed = window_module != nullptr;
  const bool serve_ui = !windowed;
  std::shared_ptr<Window> window;
  std::shared_ptr<HttpShell> http_shell;
  std::shared_ptr<lib::Shell> shell;
  if (windowed) {
    window = window_module->make_window(WindowOptions{
        .assets = embedded_asset,
        .content_security_policy = std::string(context.content_security_policy),
        .allowed_urls = std::move(about_urls),
        .restart = [] { return lifecycle::restart_in_place(); },
        .updater = updates,
        // A development build shows the page of the front end's dev server.
        .dev_server = context.identifier.ends_with(".dev") ? "http://127.0.0.1:1420" : "",
        .test_hooks = options.window_test_hooks,
    });
    shell = window;
  } else {
    http_shell = std::make_shared<HttpShell>([&app](int status) { app.exit(status); },
                                             std::move(about_urls));
    shell = http_shell;
  }
  auto commands = std::make_shared<lib::CommandContext>(lib::CommandContext{
      .state = app.state(),
      .slot = app.slot(),
      .shell = shell,
      .io = &app.io(),
      .blocking = app.blocking(),
      .agents = app.agents(),
  });

  std::shared_ptr<UiServer> server;
  if (serve_ui) {
    auto started =
        UiServer::start(app.io(), commands, http_shell->events(),
                        {.assets = embedded_asset,
                         .content_security_policy = std::string(context.content_security_policy),
                         .restart = [] { return lifecycle::restart_in_place(); },
                         .updater = updates});
    if (!started) {
      fmt::print(stderr, "Failed to setup app: {}\n", started.error().message());
      return 1;
    }
    server = std::move(*started);
    fmt::print("VANTREL_UI {}\n", server->url());
    std::fflush(stdout);
  }

  // Asked for a page (a window, or "--serve-ui"), the program stays to let
  // the user fix the gateway; started plainly without a display, it ends.
  const bool keep_without_gateway = line->serve_ui || windowed;
  // Without a window the stop signals are ours. They are caught from here
  // on: a signal that comes as soon as the gateway says it listens (printed
  // by another of the run time's threads) must find its handler in place,
  // not end the process before the safe quit.
  std::unique_ptr<asio::signal_set> signals;
  if (!windowed) signals = std::make_unique<asio::signal_set>(app.io(), SIGINT, SIGTERM, SIGHUP);
  app.spawn_auto_start(
      [shell](std::string_view name, boost::json::value payload) {
        shell->emit(name, std::move(payload));
      },
      [&app, keep_without_gateway](bool started) {
        if (!started) {
          // Without a page there is nothing left to do once the gateway is down.
          if (!keep_without_gateway) app.exit(1);
          return;
        }
        asio::co_spawn(
            app.io(),
            [&app]() -> asio::awaitable<void> {
              proxy::Slot::Lock lock = co_await app.slot()->lock();
              if (lock.handle()) {
                fmt::print("Vantrel {} gateway listening on http://127.0.0.1:{}\n", kVersion,
                           lock.handle()->port);
                std::fflush(stdout);
              }
            },
            asio::detached);
      });
  if (windowed) {
    // GTK keeps the main thread (it watches the stop signals too); the run
    // time gets threads of its own.
    std::thread runtime([&app] { app.run(); });
    const int status = window->run(commands);
    app.exit(status);
    runtime.join();
    return status;
  }
  asio::co_spawn(app.io(), quit_on_signals(std::move(signals), commands), asio::detached);
  const int status = app.run();
  if (server) server->stop();
  return status;
}

}  // namespace vantrel::shell
