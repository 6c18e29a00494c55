// The `vantrel` executable: opens the configuration store in the data
// directory, starts the local gateway and serves until SIGINT or SIGTERM,
// then stops the gateway gracefully.
//
// Options: "--version" prints the version; "--port N" serves on port N
// instead of the identifier's port (0 lets the system choose a free one).
// The chosen port is written into the stored configuration as at every
// start.

#include <algorithm>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/store.hpp"
#include "lib/version.hpp"
#include "performance/runner.hpp"
#include "performance/schedule.hpp"
#include "proxy/launch.hpp"
#include "proxy/slot.hpp"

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
  std::optional<std::uint16_t> port;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg == "--version") {
      options.version = true;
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

// Serves until a stop signal, then stops the gateway within its grace time.
asio::awaitable<void> serve(asio::io_context& io, std::shared_ptr<config::ConfigStore> store,
                            std::shared_ptr<proxy::Slot> slot, int& status) {
  asio::signal_set signals(io, SIGINT, SIGTERM);
  const bool started = co_await proxy::auto_start(io, store, slot);
  if (!started) {
    // Without a window there is nothing left to do once the gateway is down.
    status = 1;
    io.stop();
    co_return;
  }
  {
    proxy::Slot::Lock lock = co_await slot->lock();
    fmt::print("Vantrel {} gateway listening on http://127.0.0.1:{}\n", kVersion, lock.handle()->port);
    std::fflush(stdout);
  }
  co_await signals.async_wait(asio::use_awaitable);
  {
    proxy::Slot::Lock lock = co_await slot->lock();
    if (lock.handle()) {
      proxy::ProxyHandle handle = std::move(*lock.handle());
      lock.handle().reset();
      co_await std::move(handle).stop();
    }
  }
  io.stop();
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
  // Every thread would otherwise get an arena of its own (the gateway's
  // workers, its heavy and blocking pools, the outbound client), each
  // keeping the high-water mark of what its requests held; two arenas
  // halve what stays resident under long runs of upstream failures.
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
  auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: vantrel [--version] [--port N]\n");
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
  const std::uint16_t port = options->port.value_or(proxy::gateway_port(kAppIdentifier));
  if ((*store)->read().port != port) {
    auto updated = (*store)->update([port](config::AppConfig& config) { config.port = port; });
    if (!updated) return setup_failure(updated.error());
  }

  asio::io_context io;
  auto slot = std::make_shared<proxy::Slot>(io);
  int status = 0;
  asio::co_spawn(io, serve(io, *store, slot, status), asio::detached);
  // Speed tests: the one runner of the process, and the schedule that keeps
  // measurements current in the background.
  auto runner = performance::Runner::create(io.get_executor());
  asio::co_spawn(io, performance::schedule(runner, *store), asio::detached);

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> workers;
  for (unsigned k = 1; k < threads; ++k) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return status;
}
