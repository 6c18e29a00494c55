// The gateway's HTTP server: starting it, the listener with the registry of
// live connections and its bound, and the graceful stop (each connection is
// served by serve_connection.hpp).
//
// Executors: the acceptor lives on its own strand of the caller's run time.
// Connections are dealt out in turn to the worker threads (workers.hpp), each
// running an io_context of its own: a connection's socket and coroutine stay
// on one thread, so every step of a request (its reads, the upstream's
// answer handed over by the HTTP client, its writes) resumes where the
// previous one ran instead of waking another thread, which on a loaded or
// virtual machine costs tens of microseconds per hand-over. Whatever another
// thread wants of a connection (closing it when idle, aborting it) is posted
// to its executor. The registry of live connections is guarded by a mutex
// held for one set operation at a time.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "proxy/connection.hpp"
#include "proxy/memory_trim.hpp"
#include "proxy/proxy.hpp"
#include "proxy/serve_connection.hpp"
#include "proxy/workers.hpp"

namespace vantrel::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using detail::kAwait;

namespace {

// The least time between two batches of the database writes that requests
// cause: under load every request would otherwise commit a row and rewrite
// the whole configuration document (route events and performance samples).
// Rows wait at most a moment, well within the debug tools' look-up of a
// request's row (five reads 20 ms apart); the document, some hundred
// kilobytes, is written a few times a second at most.
constexpr StoreWriter::Pacing kRequestWrites{.rows = std::chrono::milliseconds(20),
                                             .document = std::chrono::milliseconds(250)};

// How many connections picked to be closed for newcomers may still hold
// their descriptor at once, beyond the bound: past it, newcomers wait for
// those closes (the descriptors kept aside for the database and the like
// would otherwise be taken when the workers lag behind).
constexpr std::size_t kClosingAtOnce = 32;

// Accept failures that concern one connection, not the listener.
bool is_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

}  // namespace

namespace detail {

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, asio::ip::tcp::acceptor acceptor, ProxyContext context,
         std::shared_ptr<std::atomic<bool>> paused, std::uint16_t port, StartOptions options);

  // Starts the accept loop on the acceptor's strand.
  void run();
  // Starts the graceful shutdown; later calls do nothing.
  void shutdown();
  // The shutdown, and every connection closed at once with what its
  // coroutine awaits cancelled.
  void abort();

  bool finished() const { return finished_.load(); }
  bool unwound() const { return unwound_.load(); }

  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  asio::awaitable<void> accept_loop();
  // Below the connection bound, returns at once. At the bound, waits for a
  // next connection to arrive, then closes for it the connection that has
  // waited longest for its request to arrive, or, when every connection
  // serves a request, waits until one has ended. False when the gateway
  // stops.
  asio::awaitable<bool> make_room();

  void ended(const std::shared_ptr<Connection>& connection);
  void check_finished();
  void mark_finished();

  asio::ip::tcp::acceptor acceptor_;  // on its own strand
  ServerState state_;
  const std::size_t bound_;  // the most connections open at once
  std::atomic<bool> finished_{false};
  std::atomic<bool> unwound_{false};  // the accept loop and every connection's coroutine ended
  // Connections picked to be closed for newcomers whose close has not run
  // yet: each still holds its descriptor.
  std::shared_ptr<std::atomic<std::size_t>> closing_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mutex_;
  bool accepting_ = true;                                        // guarded by mutex_
  std::unordered_set<std::shared_ptr<Connection>> connections_;  // guarded by mutex_
  // Carries one value once the task has finished.
  asio::experimental::concurrent_channel<void(error_code)> done_;
};

Server::Server(asio::io_context& io, tcp::acceptor acceptor, ProxyContext context,
               std::shared_ptr<std::atomic<bool>> paused, std::uint16_t port, StartOptions options)
    : acceptor_(std::move(acceptor)),
      state_(std::move(context), std::move(options), std::move(paused), port),
      bound_(state_.limits.max_connections ? state_.limits.max_connections : connection_bound()),
      done_(io, 1) {}

void Server::run() {
  asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
}

void Server::shutdown() {
  if (state_.stopping.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->acceptor_.close(ec);
  });
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) {
    asio::post(connection->socket.get_executor(), [connection] {
      if (!connection->idle) return;
      error_code ec;
      connection->socket.close(ec);
    });
  }
}

void Server::abort() {
  shutdown();
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) {
      asio::post(connection->socket.get_executor(), [connection] {
        connection->cancel.emit(asio::cancellation_type::terminal);
        error_code ec;
        connection->socket.close(ec);
      });
    }
  }
  mark_finished();
}

asio::awaitable<bool> Server::wait_for(std::chrono::steady_clock::duration timeout) {
  if (finished()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (done_.async_receive(kAwait) || timer.async_wait(kAwait));
  if (result.index() == 0) {
    // Leave the signal for any other waiter.
    done_.try_send(error_code());
    co_return true;
  }
  co_return finished();
}

void Server::ended(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
  }
  check_finished();
}

void Server::check_finished() {
  {
    std::lock_guard lock(mutex_);
    if (accepting_ || !connections_.empty()) return;
  }
  unwound_.store(true);
  mark_finished();
}

void Server::mark_finished() {
  if (finished_.exchange(true)) return;
  done_.try_send(error_code());
}

asio::awaitable<bool> Server::make_room() {
  bool pending = false;  // a next connection waits to be accepted
  for (;;) {
    if (state_.stopping) co_return false;
    std::shared_ptr<Connection> oldest;
    bool closes_due = false;  // too many picked connections are still open
    {
      std::lock_guard lock(mutex_);
      std::size_t counted = 0;
      Clock::rep since = 0;
      for (const auto& connection : connections_) {
        // One that is closing makes its room by itself; counting it until
        // its coroutine ends would close a second one for the same newcomer
        // (its wait has ended by then, so the next oldest would be picked:
        // possibly one whose request has just arrived whole).
        if (connection->leaving.load(std::memory_order_relaxed)) continue;
        ++counted;
        const Clock::rep waiting = connection->receiving_since.load(std::memory_order_relaxed);
        if (waiting != 0 && (!oldest || waiting < since)) {
          oldest = connection;
          since = waiting;
        }
      }
      if (counted < bound_) {
        if (closing_->load(std::memory_order_relaxed) < kClosingAtOnce) co_return true;
        closes_due = true;
      }
    }
    if (!closes_due) {
      if (!pending) {
        // Nobody is closed before a next connection actually arrives.
        auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kAwait);
        if (ec) co_return !state_.stopping;
        pending = true;
        continue;
      }
      if (oldest) {
        // Closed only if it still waits by the time its executor runs this.
        // The newcomer takes its place at once: a flood of stalled
        // connections queued before an agent's is worked through at the
        // pace of the accepts, not of a timer per connection.
        oldest->leaving.store(true, std::memory_order_relaxed);
        closing_->fetch_add(1, std::memory_order_relaxed);
        asio::post(oldest->socket.get_executor(), [oldest, closing = closing_] {
          closing->fetch_sub(1, std::memory_order_relaxed);
          if (oldest->receiving_since.load(std::memory_order_relaxed) == 0) {
            // Busy with a request: counted again. (A connection whose
            // serving has ended meanwhile closed its socket and stays
            // uncounted.)
            if (oldest->socket.is_open()) oldest->leaving.store(false, std::memory_order_relaxed);
            return;
          }
          error_code ignored;
          oldest->socket.close(ignored);
        });
        continue;
      }
    }
    // While every connection is busy with a request, or until the closes
    // on their way have happened, the next one waits in the listen queue.
    asio::steady_timer pause(acceptor_.get_executor(),
                             std::chrono::milliseconds(closes_due ? 1 : 20));
    co_await pause.async_wait(kAwait);
  }
}

asio::awaitable<void> Server::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    const bool room = co_await make_room();
    if (!room) break;
    auto [ec, socket] = co_await acceptor_.async_accept(next_worker(), kAwait);
    if (ec) {
      if (state_.stopping || ec == asio::error::operation_aborted) break;
      if (is_connection_error(ec)) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        // Out of descriptors or memory for now: keep the listener and retry.
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(kAwait);
        continue;
      }
      fmt::print(stderr, "Vantrel proxy stopped: {}\n", ec.message());
      std::fflush(stderr);
      break;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The disconnect watch peeks synchronously after a readiness wait; in
    // non-blocking mode a spurious wake-up cannot block the worker.
    socket.non_blocking(true, ignored);
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->receiving_since.store(Clock::now().time_since_epoch().count(),
                                      std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      if (state_.stopping) {
        connection->socket.close(ignored);
        continue;
      }
      connections_.insert(connection);
    }
    auto slot = connection->cancel.slot();
    asio::co_spawn(connection->socket.get_executor(), serve_connection(connection, state_),
                   asio::bind_cancellation_slot(
                       slot, [self, connection](std::exception_ptr) { self->ended(connection); }));
  }
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  check_finished();
}

}  // namespace detail

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    send();
    server_ = std::move(other.server_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  send();
}

void ShutdownSender::send() {
  if (auto server = std::exchange(server_, nullptr)) server->shutdown();
}

bool ServerTask::finished() const {
  return server_->finished();
}

void ServerTask::abort() const {
  server_->abort();
}

asio::awaitable<bool> ServerTask::wait_for(std::chrono::steady_clock::duration timeout) const {
  return server_->wait_for(timeout);
}

asio::awaitable<bool> ServerTask::wait_unwound(std::chrono::steady_clock::duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!server_->unwound() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kUnwindCheck);
    co_await timer.async_wait(kAwait);
  }
  co_return server_->unwound();
}

namespace {

asio::awaitable<void> stop_gateway(ProxyHandle handle) {
  if (handle.shutdown) {
    handle.shutdown->send();
    handle.shutdown.reset();
  }
  const bool ended = co_await handle.server.wait_for(kStopGrace);
  if (!ended) {
    handle.server.abort();
    // The connections' coroutines hold the server until they have ended;
    // they end at once now, but on their own threads. Waiting for them keeps
    // the server from outliving the io_context its listener belongs to
    // (which the application destroys once the gateway has stopped).
    (void)co_await handle.server.wait_unwound(kUnwindGrace);
  }
  // What the requests left waiting for the pacing gap is written now, so
  // that a stopped gateway has stored everything its requests produced.
  if (handle.store_writer) {
    // Named, not a temporary of the co_await expression (g++ 12 destroys
    // such temporaries twice).
    auto flush = [writer = std::move(handle.store_writer)]() -> asio::awaitable<void> {
      writer->flush();
      co_return;
    };
    auto flushed = asio::co_spawn(blocking_pool(), std::move(flush), asio::use_awaitable);
    co_await std::move(flushed);
  }
}

}  // namespace

asio::awaitable<void> ProxyHandle::stop() && {
  return stop_gateway(std::move(*this));
}

Result<ProxyHandle> start(asio::io_context& io, std::shared_ptr<config::ConfigStore> store,
                          StartOptions options) {
  const std::uint16_t configured_port = store->snapshot()->port;
  tcp::acceptor acceptor(asio::make_strand(io));
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), configured_port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec.message());

  resilience::Health health;
  auto client = resilience::client(store->snapshot()->gateway);
  if (!client) {
    acceptor.close(ec);
    return fail(std::move(client.error()));
  }
  auto session_routes = std::make_shared<SessionRoutes>();
  ProxyContext context{
      .store = store,
      .client = std::move(*client),
      .session_routes = session_routes,
      .health = health,
      .blocking = [](std::function<void()> job) { asio::post(blocking_pool(), std::move(job)); },
      .heavy = on_heavy_pool,
  };
  auto store_writer = context.store_writer;
  // The pacing timers live on the blocking pool, which outlives the
  // connections (see workers()).
  store_writer->pace(kRequestWrites, on_blocking_pool_after);
  store_writer->on_backlog_written(kTrimAfterRows, [] { trim_memory_soon(); });
  // The providers' keys are read (and opened) once now, on the blocking
  // pool, so that the first requests find them in memory.
  asio::post(blocking_pool(), [store] {
    // Held for the loop: a document published meanwhile frees the one read.
    const std::shared_ptr<const config::AppConfig> config = store->snapshot();
    for (const config::Provider& provider : config->providers) {
      if (provider.kind != config::ProviderKind::Ollama)
        store->read_secret(config::provider_account(provider.id));
    }
  });
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto server = std::make_shared<detail::Server>(io, std::move(acceptor), std::move(context),
                                                 paused, port, std::move(options));
  server->run();

  ProxyHandle handle{
      .paused = std::move(paused),
      .shutdown = ShutdownSender(server),
      .health = health,
      .server = ServerTask(server),
      .port = port,
      .session_routes = std::move(session_routes),
      .store_writer = std::move(store_writer),
  };
  return handle;
}

}  // namespace vantrel::proxy
