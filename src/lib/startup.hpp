#pragma once
// The path from process start to a running application: the watchdog check,
// the build's context check, and setup, in this order:
//
//   data directory → configuration store (may create or migrate the
//   database) → gateway port → gateway lock (a second instance stops here)
//   → recovery watchdog → stored port brought into line (written only while
//   the lock is held) → speed-test runner, empty gateway slot, schedule →
//   application state → gateway auto-start.
//
// The transports that carry the page (window, loopback UI server) are built
// on top of an `Application` by the executable.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "config/store.hpp"
#include "lib/agent_services.hpp"
#include "lib/app_state.hpp"
#include "platform/unique_fd.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio
namespace vantrel::proxy {
class Slot;
}
namespace vantrel::lifecycle {
class GatewayLock;
}

namespace vantrel::lib {

// The one event the start-up sends to the page.
inline constexpr std::string_view kLifecycleErrorEvent = "gateway-lifecycle-error";

// Sends an event with its JSON payload to the page. Called from any thread.
using EmitEvent = std::function<void(std::string_view name, boost::json::value payload)>;

// The first thing the program does. Records the start (for a restart in
// place) and, when this process is a recovery watchdog, does its work with
// `agents.restore_gateway_at`. Returns the exit status when the process must
// end now (a watchdog: 0), none for the application.
std::optional<int> enter(int argc, char** argv, const AgentServices& agents);

// Checks the context of this build; on failure prints one line to standard
// error and returns the exit status 101.
std::optional<int> check_build_context();

// A free loopback port, for "--port 0": the gateway's port is chosen (and
// locked, and stored) before the gateway starts. The port stays bound (with
// SO_REUSEADDR, not listening) while the reservation lives, so that nobody
// else takes it meanwhile (a bind to port 0 or an outgoing connection),
// while the gateway's own listener, which also reuses addresses, may bind it.
struct PortReservation {
  platform::UniqueFd socket;
  std::uint16_t port = 0;
};
[[nodiscard]] Result<PortReservation> reserve_loopback_port();

struct SetupOptions {
  // The application identifier; it chooses the database file and the port.
  std::string_view identifier;
  // Instead of the identifier's port; 0 picks a free one.
  std::optional<std::uint16_t> port;
  AgentServices agents = agent_services_without_agents();
  // Run-time threads (this one included) and blocking-pool threads.
  unsigned threads = 0;  // 0: from the machine, 2 to 4
  unsigned blocking_threads = 4;
};

// The running application: everything setup built, alive until the process
// ends. Threads: `exit` and the accessors may be used from any thread; `run`
// from the main thread once. Keep it until the process exits (do not
// destroy it after `run`): the gateway's own pools may still hand a last
// completion to its run time, and the gateway lock must outlive every write
// of this process.
class Application {
 public:
  // Setup, first error wins (its outermost message is what the user sees:
  // "Failed to setup app: {message}"). Nothing is rolled back: what opening
  // the store wrote stays, and a watchdog already started keeps watching.
  [[nodiscard]] static Result<std::unique_ptr<Application>> setup(SetupOptions options);
  ~Application();

  // Queues the gateway auto-start task on the run time: starts the gateway
  // unless the slot already holds one, then reconnects the saved agents on
  // the blocking pool, reporting a failure to standard error and to `emit`.
  // `done` is called on the run time afterwards with whether the slot holds
  // a gateway.
  void spawn_auto_start(EmitEvent emit, std::function<void(bool started)> done = {});

  boost::asio::io_context& io();
  boost::asio::any_io_executor blocking();
  const AppState& state() const { return state_; }
  const std::shared_ptr<proxy::Slot>& slot() const { return slot_; }
  const std::shared_ptr<config::ConfigStore>& store() const { return state_.store; }
  const AgentServices& agents() const { return agents_; }
  std::uint16_t port() const { return port_; }

  // Runs the run time until `exit`, then lets the blocking pool finish its
  // queued work. Returns the status given to `exit`.
  int run();
  // Ends `run` with `status`; later calls change nothing.
  void exit(int status);

 private:
  Application();
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
  AppState state_;
  std::shared_ptr<proxy::Slot> slot_;
  std::unique_ptr<lifecycle::GatewayLock> lock_;
  // For "--port 0": held until the auto-start has bound the port; touched
  // only before `run` and by the auto-start's completion.
  platform::UniqueFd port_reservation_;
  AgentServices agents_;
  std::uint16_t port_ = 0;
  unsigned threads_ = 2;
};

// The gateway auto-start task: with the slot locked for its whole run, does
// nothing when the slot already holds a handle; otherwise starts a gateway
// on `io`, keeps its handle in the slot and runs `reconnect` on `blocking`.
// A start failure prints "Vantrel proxy did not start automatically: {e}",
// a reconnection failure "Vantrel agent reconnection: {e}" to standard
// error and emits "gateway-lifecycle-error" with {e} ({e}: the outermost
// message). Returns whether the slot holds a handle afterwards.
boost::asio::awaitable<bool> gateway_auto_start(boost::asio::io_context& io,
                                                boost::asio::any_io_executor blocking,
                                                std::shared_ptr<config::ConfigStore> store,
                                                std::shared_ptr<proxy::Slot> slot,
                                                AgentServices agents, EmitEvent emit);

}  // namespace vantrel::lib
