#pragma once
// The local HTTP gateway that agents talk to: starting it, and the handle
// through which the application pauses, resumes, inspects and stops it.
//
// One task accepts connections on 127.0.0.1, on a strand of the
// application's io_context; each connection is one coroutine on one of the
// gateway's worker threads (see workers.hpp). Nothing of a gateway outlives it: pausing,
// circuits and remembered session routes start afresh with every `start`.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "config/store.hpp"
#include "proxy/connection_limits.hpp"
#include "proxy/context.hpp"
#include "proxy/headers.hpp"
#include "proxy/json_body.hpp"
#include "proxy/response.hpp"
#include "resilience/health.hpp"

namespace boost::asio {
class io_context;
}

namespace vantrel::proxy {

namespace detail {
class Server;
}

// How long a stop waits for the requests in progress before aborting them.
inline constexpr std::chrono::seconds kStopGrace{5};
// How long a stop waits, after aborting, for the connections' coroutines to
// end, and how often it looks.
inline constexpr std::chrono::seconds kUnwindGrace{2};
inline constexpr std::chrono::milliseconds kUnwindCheck{5};

// The one-shot shutdown signal of a running gateway. Sending it, or dropping
// the sender without sending, starts the graceful shutdown: no new
// connections, idle connections closed, requests in progress finish.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<detail::Server> server) : server_(std::move(server)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&& other) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();

  void send();

 private:
  std::shared_ptr<detail::Server> server_;  // null once sent or moved from
};

// The server task: the accept loop and every connection it serves. Copies
// observe the same task; dropping one neither stops nor aborts anything.
class ServerTask {
 public:
  explicit ServerTask(std::shared_ptr<detail::Server> server) : server_(std::move(server)) {}

  // The task has ended (after a shutdown every connection has closed) or was
  // aborted.
  bool finished() const;
  // Closes the listener and every connection at once and cancels what their
  // coroutines await; request bodies in flight are dropped. Returns without
  // waiting for the coroutines to unwind.
  void abort() const;
  // Completes when the task has finished or `timeout` has passed, whichever
  // is first; true when it finished.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) const;
  // Completes when the accept loop and every connection's coroutine have
  // ended (after an abort too), or `timeout` has passed; true when they had.
  boost::asio::awaitable<bool> wait_unwound(std::chrono::steady_clock::duration timeout) const;

 private:
  std::shared_ptr<detail::Server> server_;
};

// The running gateway as the application keeps it. Thread-safe: every
// member may be used from any thread.
struct ProxyHandle {
  // The pause switch, read once by every request: while set, every POST is
  // answered with the paused answer; GET and OPTIONS are still served.
  std::shared_ptr<std::atomic<bool>> paused;
  // Present until `stop` takes it.
  std::optional<ShutdownSender> shutdown;
  // The circuit table of this gateway, the same the handlers use.
  resilience::Health health;
  ServerTask server;
  // The port the listener is bound to (the configured one; a configured 0
  // gives a free port chosen by the system).
  std::uint16_t port = 0;
  // The session routes of this gateway, the same the handlers use.
  std::shared_ptr<SessionRoutes> session_routes;
  // The writer of this gateway's route events and samples; flushed by `stop`.
  std::shared_ptr<StoreWriter> store_writer;

  bool running() const { return !server.finished(); }
  void pause() const { paused->store(true, std::memory_order_seq_cst); }
  void resume() const { paused->store(false, std::memory_order_seq_cst); }
  bool is_paused() const { return paused->load(std::memory_order_seq_cst); }

  // Consumes the handle: sends the shutdown signal, waits at most
  // `kStopGrace` for the server task to end and aborts it when it has not
  // (then waits at most `kUnwindGrace` for the aborted connections' coroutines
  // to end), then writes the route events and samples still waiting.
  // Never fails. Usage: `co_await std::move(handle).stop();`
  boost::asio::awaitable<void> stop() &&;
};

// Replaces the handlers of the POST routes (the three protocols and the
// Gemini route) with one function, so that the server itself can be measured
// and exercised (answers that hang, stream or outlive their agent) apart
// from forwarding. The handler runs on the connection's strand (on the heavy
// pool for a body of at least `limits.heavy_body_bytes`) and receives the
// body as the body reader produced it.
using PostHandler =
    std::function<boost::asio::awaitable<Response>(ProxyContext, Headers, JsonBody)>;

struct StartOptions {
  PostHandler post_handler;  // empty: the gateway's own handlers
  // The agent-side deadlines and bounds; tests shorten them.
  ConnectionLimits limits;
};

// Binds 127.0.0.1 at the configured port, builds the outbound client from the
// gateway settings as they are now, and serves on `io` until stopped. Fails
// with the operating system's bind error unchanged, or with the client's
// error (the port is free again then). The caller keeps `io` running.
[[nodiscard]] Result<ProxyHandle> start(boost::asio::io_context& io,
                                        std::shared_ptr<config::ConfigStore> store,
                                        StartOptions options = {});

}  // namespace vantrel::proxy
