/*
 * Brings the process up, owns its run time and ends it. Application::setup builds everything in a
 * fixed order, but the tasks it queues on the io_context start only when run() drives it.
 * spawn_auto_start queues the gateway start, and exit() makes run() return. Runtime holds the
 * io_context, the blocking pool and the exit state that these methods share, while the slot's lock
 * keeps the auto-start apart from other users of the gateway.
 */
#include "lib/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/detect.hpp"
#include "agents/user_path.hpp"
#include "lib/context.hpp"
#include "lifecycle/lock.hpp"
#include "lifecycle/notice.hpp"
#include "lifecycle/restart.hpp"
#include "lifecycle/watchdog.hpp"
#include "performance/runner.hpp"
#include "performance/schedule.hpp"
#include "platform/unique_fd.hpp"
#include "proxy/launch.hpp"
#include "proxy/slot.hpp"

namespace vantrel::lib {

namespace asio = boost::asio;

// Members are destroyed in reverse order, so the pool's threads are joined while `io` still exists
// to receive their completions.
struct Application::Runtime {
  asio::io_context io;
  // Keeps `run` going while no task is queued (a window may be all there is).
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking;
  std::atomic<bool> exiting = false;
  std::atomic<int> status = 0;

  explicit Runtime(unsigned blocking_threads) : blocking(blocking_threads) {}
};

std::optional<int> enter(int argc, char** argv, const AgentServices& agents) {
  lifecycle::record_start(argc, argv);
  if (lifecycle::watchdog_entry(argc, argv, agents.restore_gateway_at)) return 0;
  return std::nullopt;
}

std::optional<int> check_build_context() {
  auto checked = check_context(app_context());
  if (checked) return std::nullopt;
  fmt::print(stderr, "The generated Vantrel context failed during creation: {}\n",
             checked.error().message());
  return 101;
}

Result<PortReservation> reserve_loopback_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port field stays zero, which makes bind pick a free port; getsockname then reads the
  // choice back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int reuse = 1;
  // The chain stops at the first call that fails, so errno still belongs to that call when the
  // message is built.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail(Error(std::strerror(errno)).context("Choose a free gateway port"));
  }
  // The port comes back in network byte order. Port 8080 is stored as bytes 1F 90, which a
  // little-endian machine would read as 36895 without ntohs.
  return PortReservation{std::move(fd), ntohs(address.sin_port)};
}

Application::Application() = default;
// When setup fails early there is no Runtime yet, hence the check. Stopping `io` first keeps its
// loops from taking up more handlers; join then waits for work already on the pool, such as the
// search path probe.
Application::~Application() {
  if (runtime_) {
    runtime_->io.stop();
    runtime_->blocking.join();
  }
}

Result<std::unique_ptr<Application>> Application::setup(SetupOptions options) {
  std::unique_ptr<Application> app(new Application());
  const std::string_view identifier =
      options.identifier.empty() ? app_context().identifier : options.identifier;

  const std::filesystem::path directory = VANTREL_TRY(proxy::data_directory());
  auto store =
      VANTREL_TRY(config::ConfigStore::open(directory / proxy::database_file_name(identifier)));

  // Without the option the identifier decides the port, and a given number such as 9000 is used as
  // it is. Zero leads to a reservation, whose socket moves into the application so that the port
  // stays bound after this block.
  std::uint16_t port = options.port.value_or(proxy::gateway_port(identifier));
  if (port == 0) {
    PortReservation reserved = VANTREL_TRY(reserve_loopback_port());
    port = reserved.port;
    app->port_reservation_ = std::move(reserved.socket);
  }

  // A second instance on this port stops here, before it changes anything.
  app->lock_ = std::make_unique<lifecycle::GatewayLock>(VANTREL_TRY(lifecycle::lock(port)));
  VANTREL_TRY(lifecycle::spawn_watchdog(port));

  // safe_stop and snapshot read the port from the store, not from the Application, so the stored
  // value has to match the locked one before either runs.
  if (store->read().port != port) {
    VANTREL_TRY(store->update([port](config::AppConfig& config) { config.port = port; }));
  }

  // A given thread count is used unclamped. Otherwise 16 hardware threads give 4, 3 give 3, and an
  // unknown count, reported as 0, gives 2.
  app->threads_ =
      options.threads ? options.threads : std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  // Zero is raised to one, since a pool without threads would never run a job and its awaiting
  // tasks would hang.
  app->runtime_ = std::make_unique<Runtime>(std::max(1u, options.blocking_threads));
  app->port_ = port;
  app->agents_ = std::move(options.agents);
  app->slot_ = std::make_shared<proxy::Slot>(app->runtime_->io);
  auto runner = performance::Runner::create(app->runtime_->io.get_executor());
  // The schedule takes `store` here, before the pointer is moved into the state below.
  asio::co_spawn(app->runtime_->io, performance::schedule(runner, store), asio::detached);

  app->state_.runner = std::move(runner);
  app->state_.store = std::move(store);
  app->state_.proxy_slot = app->slot_;
  app->state_.recovery_notice = [](std::uint16_t gateway_port) {
    return lifecycle::notice(gateway_port);
  };
  app->state_.detect_agents = [](const config::AppConfig& config) {
    std::vector<RawJson> rows;
    for (const agents::AgentStatus& row : agents::detected_agents_with_selection(config)) {
      rows.push_back(RawJson{agents::to_json(row)});
    }
    return rows;
  };
  // The one login-shell probe of the process, on the blocking pool, so that
  // the dashboard's first detection finds the search path ready.
  asio::post(app->runtime_->blocking, [] { agents::user_path(); });
  return app;
}

void Application::spawn_auto_start(EmitEvent emit, std::function<void(bool)> done) {
  asio::co_spawn(
      runtime_->io,
      gateway_auto_start(runtime_->io, blocking(), state_.store, slot_, agents_, std::move(emit)),
      [this, done = std::move(done)](std::exception_ptr failure, bool started) {
        // The gateway holds the port now, or could not take it.
        port_reservation_.reset();
        if (failure) std::rethrow_exception(failure);
        if (done) done(started);
      });
}

asio::io_context& Application::io() {
  return runtime_->io;
}
asio::any_io_executor Application::blocking() {
  return runtime_->blocking.get_executor();
}

int Application::run() {
  std::vector<std::thread> workers;
  // The calling thread counts as one, so the loop starts at 1: with threads_ at 4 it adds three
  // workers.
  for (unsigned k = 1; k < threads_; ++k) workers.emplace_back([this] { runtime_->io.run(); });
  runtime_->io.run();
  for (auto& worker : workers) worker.join();
  // The workers are joined first, so no handler of theirs can still submit jobs while the pool
  // drains.
  runtime_->blocking.join();
  return runtime_->status.load();
}

void Application::exit(int status) {
  // The first caller wins: exit(0) followed by exit(1) makes run() return 0. The status is stored
  // before the stop, so run() cannot return without it.
  if (runtime_->exiting.exchange(true)) return;
  runtime_->status = status;
  runtime_->work.reset();
  runtime_->io.stop();
}

asio::awaitable<bool> gateway_auto_start(asio::io_context& io, asio::any_io_executor blocking,
                                         std::shared_ptr<config::ConfigStore> store,
                                         std::shared_ptr<proxy::Slot> slot, AgentServices agents,
                                         EmitEvent emit) {
  proxy::Slot::Lock lock = co_await slot->lock();
  // A gateway already in the slot ends the task with true, and the saved agents are not
  // reconnected.
  if (lock.handle()) co_return true;
  auto handle = proxy::start(io, store);
  if (!handle) {
    fmt::print(stderr, "Vantrel proxy did not start automatically: {}\n", handle.error().message());
    std::fflush(stderr);
    co_return false;
  }
  // The handle is stored before the reconnection, so a failure there leaves the gateway running
  // and the result true.
  lock.handle() = std::move(*handle);
  if (!agents.reconnect_saved_agents) co_return true;
  // Agent files are read and written on the blocking pool; the slot stays
  // locked meanwhile, so no command starts or stops the gateway under it.
  Result<void> reconnected = co_await asio::co_spawn(
      blocking,
      [&agents, &store]() -> asio::awaitable<Result<void>> {
        co_return agents.reconnect_saved_agents(store);
      },
      asio::use_awaitable);
  if (!reconnected) {
    fmt::print(stderr, "Vantrel agent reconnection: {}\n", reconnected.error().message());
    std::fflush(stderr);
    if (emit) emit(kLifecycleErrorEvent, boost::json::value(reconnected.error().message()));
  }
  co_return true;
}

}  // namespace vantrel::lib
