// The `vantrel` executable: opens the configuration store in the data
// directory, starts the local gateway and serves until SIGINT or SIGTERM,
// then stops the gateway gracefully.
//
// Options: "--version" prints the version; "--port N" serves on port N
// instead of the identifier's port (0: a free port chosen at start).
// The chosen port is written into the stored configuration as at every
// start. With a display the page opens in the desktop window; without one,
// or with "--serve-ui", the page and its commands are served on a loopback
// port of their own and "VANTREL_UI http://127.0.0.1:{port}/#token=T" is
// printed.
//
// SIGINT, SIGTERM and SIGHUP start the safe quit: agent configurations are
// restored, the gateway stopped, and the process exits with status 0; when
// restoring fails, everything keeps running and the page is told.

#include <algorithm>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/store.hpp"
#include "lib/agent_standins.hpp"
#include "lib/bridge.hpp"
#include "lib/commands.hpp"
#include "lib/safe_quit.hpp"
#include "lib/version.hpp"
#include "performance/runner.hpp"
#include "performance/schedule.hpp"
#include "proxy/launch.hpp"
#include "proxy/slot.hpp"
#include "shell/http_shell.hpp"
#include "shell/ui_server.hpp"
#include "shell/window.hpp"

namespace {

namespace asio = boost::asio;
using namespace vantrel;

// The application identifier; a development build's ends in ".dev".
constexpr std::string_view kAppIdentifier = "app.vantrel.desktop";

int setup_failure(const Error& error) {
  fmt::print(stderr, "Failed to setup app: {}\n", error.message());
  return 1;
}

struct Options {
  bool version = false;
  bool serve_ui = false;
  std::optional<std::uint16_t> port;
};

// The About section's links: the only addresses the page may open.
const std::vector<std::string> kAboutUrls = {"https://vantrel.app", "https://github.com/vantrel/vantrel",
                                             "https://github.com/vantrel/vantrel/issues"};

// The page's policy: no inline script, no eval, no frames.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'";

// Until the front end's assets are embedded, a page that says so.
std::optional<shell::Asset> placeholder_asset(std::string_view path) {
  if (path != "/index.html") return std::nullopt;
  return shell::Asset{"text/html; charset=utf-8",
                      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vantrel</title></head>"
                      "<body><p>Vantrel is running.</p></body></html>"};
}

// A port that is free now, for "--port 0": the gateway's port must be known
// (and stored) before the gateway starts.
Result<std::uint16_t> free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return fail(ec.message());
  return acceptor.local_endpoint().port();
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg == "--version") {
      options.version = true;
    } else if (arg == "--serve-ui") {
      options.serve_ui = true;
    } else if (arg == "--port" && k + 1 < argc) {
      std::string text = argv[++k];
      char* end = nullptr;
      unsigned long value = std::strtoul(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || value > 65535) return std::nullopt;
      options.port = static_cast<std::uint16_t>(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Starts the gateway, then turns every stop signal into a safe quit. A
// second signal while one quit runs is dropped; after a failed quit the next
// signal tries again.
asio::awaitable<void> serve(asio::io_context& io, std::shared_ptr<const lib::CommandContext> context,
                            bool keep_without_gateway, bool watch_signals, int& status) {
  asio::signal_set signals(io);
  // The window's main loop watches the signals itself.
  if (watch_signals) {
    signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.add(SIGHUP);
  }
  // A reconnection failure is also told to the page (kept until it listens).
  proxy::ReconnectAgents reconnect = [context]() -> Result<void> {
    auto reconnected = context->agents.reconnect_saved_agents(context->state.store);
    if (!reconnected) {
      context->shell->emit(lib::bridge::kLifecycleErrorEvent, boost::json::value(reconnected.error().message()));
    }
    return reconnected;
  };
  const bool started = co_await proxy::auto_start(io, context->state.store, context->slot, reconnect);
  if (!started && !keep_without_gateway) {
    // Without a window there is nothing left to do once the gateway is down.
    status = 1;
    io.stop();
    co_return;
  }
  if (started) {
    proxy::Slot::Lock lock = co_await context->slot->lock();
    if (lock.handle()) {
      fmt::print("Vantrel {} gateway listening on http://127.0.0.1:{}\n", kVersion, lock.handle()->port);
      std::fflush(stdout);
    }
  }
  for (;;) {
    if (!watch_signals) co_return;
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    lib::request_safe_exit(context);
  }
}

// Request bodies of coding agents run to hundreds of kilobytes, and each is
// parsed, converted and written again. With the allocator's defaults every
// such buffer is returned to the system when freed and faulted in afresh by
// the next request; on virtual machines the page faults cost more than the
// work. Keep freed memory for reuse instead (the resident size then stays at
// the peak of the load, which is bounded by the request limits).
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
  auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: vantrel [--version] [--port N] [--serve-ui]\n");
    return 2;
  }
  if (options->version) {
    fmt::print("vantrel {}\n", kVersion);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);

  auto directory = proxy::data_directory();
  if (!directory) return setup_failure(directory.error());
  auto store = config::ConfigStore::open(*directory / proxy::database_file_name(kAppIdentifier));
  if (!store) return setup_failure(store.error());
  std::uint16_t port = options->port.value_or(proxy::gateway_port(kAppIdentifier));
  if (port == 0) {
    auto chosen = free_port();
    if (!chosen) return setup_failure(chosen.error());
    port = *chosen;
  }
  if ((*store)->read().port != port) {
    auto updated = (*store)->update([port](config::AppConfig& config) { config.port = port; });
    if (!updated) return setup_failure(updated.error());
  }

  asio::io_context io;
  // Blocking work of the commands: request-log reads, agent restores.
  asio::thread_pool blocking(2);
  auto slot = std::make_shared<proxy::Slot>(io);
  // Speed tests: the one runner of the process, and the schedule that keeps
  // measurements current in the background.
  auto runner = performance::Runner::create(io.get_executor());
  asio::co_spawn(io, performance::schedule(runner, *store), asio::detached);

  // With a display the page opens in the window; without one it is served
  // over loopback HTTP, so a machine without a desktop still gets the app.
  const bool windowed = !options->serve_ui && shell::open_display();
  const bool serve_ui = !windowed;

  int status = 0;
  std::shared_ptr<shell::UiServer> server;
  auto exit = [&io, &status, &server](int code) {
    status = code;
    asio::post(io, [&io, &server] {
      if (server) server->stop();
      io.stop();
    });
  };
  auto http_shell = std::make_shared<shell::HttpShell>(exit, kAboutUrls);
  std::shared_ptr<shell::WindowShell> window;
  if (windowed) {
    window = std::make_shared<shell::WindowShell>(shell::WindowOptions{
        .assets = placeholder_asset,
        .content_security_policy = std::string(kContentSecurityPolicy),
        .allowed_urls = kAboutUrls,
#ifdef VANTREL_TEST_HOOKS
        .test_hooks = true,
#endif
    });
  }
  auto context = std::make_shared<lib::CommandContext>(lib::CommandContext{
      .state = lib::AppState{.runner = runner, .store = *store, .proxy_slot = slot},
      .slot = slot,
      .shell = windowed ? std::shared_ptr<lib::Shell>(window) : std::shared_ptr<lib::Shell>(http_shell),
      .io = &io,
      .blocking = blocking.get_executor(),
      .agents = {.restore_gateway_at = lib::restore_gateway_at_standin,
                 .reconnect_saved_agents = lib::reconnect_saved_agents_standin},
  });
  if (serve_ui) {
    auto started = shell::UiServer::start(
        io, context, http_shell->events(),
        {.assets = placeholder_asset, .content_security_policy = std::string(kContentSecurityPolicy)});
    if (!started) return setup_failure(started.error());
    server = std::move(*started);
    fmt::print("VANTREL_UI {}\n", server->url());
    std::fflush(stdout);
  }
  asio::co_spawn(io, serve(io, context, serve_ui || windowed, !windowed, status), asio::detached);

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> workers;
  if (windowed) {
    // GTK keeps the main thread; the run time gets workers of its own.
    auto guard = asio::make_work_guard(io);
    for (unsigned k = 0; k < threads; ++k) workers.emplace_back([&io] { io.run(); });
    status = window->run(context);
    io.stop();
  } else {
    for (unsigned k = 1; k < threads; ++k) workers.emplace_back([&io] { io.run(); });
    io.run();
  }
  for (auto& worker : workers) worker.join();
  server.reset();
  blocking.join();
  return status;
}
