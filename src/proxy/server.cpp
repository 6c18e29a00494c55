// The gateway's HTTP server on Boost.Beast: the accept loop, one coroutine
// per connection, the layers in front of the routes, and the graceful stop.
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
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "proxy/catalog.hpp"
#include "proxy/connection_limits.hpp"
#include "proxy/cross_origin.hpp"
#include "proxy/endpoints.hpp"
#include "proxy/errors.hpp"
#include "proxy/json_body.hpp"
#include "proxy/proxy.hpp"
#include "proxy/routes.hpp"
#include "proxy/workers.hpp"

namespace vantrel::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(use_awaitable);

// Request heads larger than this are refused with 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After an answer given without reading the request's body, the connection
// is closed; the body still arriving is read and dropped for at most this
// long (and this much), so that the agent receives the answer instead of a
// reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
// A body of known length gets this much room at first, and twice as much
// each time it fills up, up to its length.
constexpr std::size_t kFirstBodyRead = 64 * 1024;
// How long after a large request its freed memory is given back.
constexpr auto kTrimDelay = std::chrono::milliseconds(250);
// Freed memory is also given back after every so many requests, at most
// once per kTrimInterval: each worker thread's allocator arena keeps what
// its requests freed (bodies, upstream buffers, the state of failed
// transfers), and over many requests the arenas would each hold on to their
// own high-water mark. A trim walks every arena under its lock and the
// pages it gives back are faulted in again by the next requests, so under
// load it is rare.
constexpr std::uint64_t kTrimEvery = 2048;
constexpr auto kTrimInterval = std::chrono::seconds(10);
// And once the request-log writer has caught up after a backlog of this
// many rows: after a burst the requests stop, and with them the periodic
// trim, while the rows that waited are freed only now.
constexpr std::size_t kTrimAfterRows = 4096;
// The least time between two batches of the database writes that requests
// cause: under load every request would otherwise commit a row and rewrite
// the whole configuration document (route events and performance samples).
// Rows wait at most a moment, well within the debug tools' look-up of a
// request's row (five reads 20 ms apart); the document, some hundred
// kilobytes, is written a few times a second at most.
constexpr proxy::StoreWriter::Pacing kRequestWrites{.rows = std::chrono::milliseconds(20),
                                                    .document = std::chrono::milliseconds(250)};

// Gives memory freed by large requests back to the system, on the blocking
// pool, a moment after the request (what its upstream transfer held is
// released by the outbound client's thread meanwhile), and once for all the
// requests of that moment: the allocator keeps freed memory of every
// thread's arena for reuse, which after a request of tens of megabytes
// would otherwise stay resident for good.
void trim_memory_soon() {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), kTrimDelay);
  timer->async_wait([timer](const error_code&) {
    pending.store(false);
    ::malloc_trim(0);
  });
}

// The periodic trim: `trim_memory_soon`, unless one ran within
// kTrimInterval.
void trim_memory_periodically() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> last{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep before = last.load(std::memory_order_relaxed);
  if (before != 0 && now - before < Clock::duration(kTrimInterval).count()) return;
  if (!last.compare_exchange_strong(before, now, std::memory_order_relaxed)) return;
  trim_memory_soon();
}

bool is_client_gone(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == http::error::short_read ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

// Accept failures that concern one connection, not the listener.
bool is_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

// Statuses the HTTP library has no reason phrase for (an upstream's 529,
// say) get a neutral one instead of the library's placeholder.
template <class Message>
void set_status(Message& message, unsigned status) {
  message.result(status);
  if (http::int_to_status(status) == http::status::unknown) message.reason("Unknown");
}

// The status line and header fields of `message`, as they go on the wire.
std::string head_text(const http::response<http::empty_body>& message) {
  std::string head;
  head.reserve(256);
  const unsigned version = message.version();
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10 % 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  char status[8];
  head.append(status, std::to_chars(status, status + sizeof status, message.result_int()).ptr);
  head += ' ';
  head += message.reason();
  head += "\r\n";
  for (const auto& field : message) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

Headers request_headers(const http::request<http::empty_body>& req) {
  Headers headers;
  for (const auto& field : req)
    headers.add(std::string(field.name_string()), std::string(field.value()));
  return headers;
}

// A handler must answer; an exception that escapes one (a fault, never an
// expected failure) ends as a bare 500 rather than a dead connection.
asio::awaitable<Response> answer_or_500(asio::awaitable<Response> handler) {
  try {
    co_return co_await std::move(handler);
  } catch (const std::exception&) {
    Response response;
    response.status = 500;
    co_return response;
  }
}

bool is_chunked_only(std::string_view codings) {
  for (;;) {
    const std::size_t comma = codings.find(',');
    const std::string_view coding = vantrel::http::trim(codings.substr(0, comma));
    if (!coding.empty() && !iequals(coding, "chunked")) return false;
    if (comma == std::string_view::npos) return true;
    codings.remove_prefix(comma + 1);
  }
}

// Heads refused before anything else is looked at: a transfer coding other
// than chunked, which the gateway cannot decode (501, as HTTP/1.1 asks),
// and a repeated Host or Origin field (400: the checks below would read the
// first of them only, while another party may read the other).
std::optional<Response> malformed_head(const Headers& headers) {
  std::size_t hosts = 0;
  std::size_t origins = 0;
  for (const auto& field : headers) {
    if (iequals(field.name, "host")) {
      ++hosts;
    } else if (iequals(field.name, "origin")) {
      ++origins;
    } else if (iequals(field.name, "transfer-encoding") && !is_chunked_only(field.value)) {
      return text_response(501, "Unsupported transfer coding: only chunked is accepted");
    }
  }
  if (hosts > 1) return text_response(400, "Request has more than one Host header");
  if (origins > 1) return text_response(400, "Request has more than one Origin header");
  return std::nullopt;
}

// Runs `task` on a strand of the heavy pool; completes on the caller's
// executor with its answer (or its exception). A cancellation of the wait
// is passed on to the task, and the wait still ends only when the task has,
// so that nothing the task uses is gone while it runs.
asio::awaitable<Response> off_io_thread(asio::awaitable<Response> task) {
  struct State {
    explicit State(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::thread_pool::executor_type> strand;
    asio::cancellation_signal cancel;  // used on the strand only
    bool done = false;                 // on the strand: the task has ended
  };
  auto state = std::make_shared<State>(asio::make_strand(heavy_pool()));
  auto initiate = [state, &task](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([state](asio::cancellation_type type) {
        asio::dispatch(state->strand, [state, type] {
          if (!state->done) state->cancel.emit(type);
        });
      });
    }
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::co_spawn(
        state->strand, std::move(task),
        asio::bind_cancellation_slot(
            state->cancel.slot(), [state, handler = std::move(handler), work = std::move(work)](
                                      std::exception_ptr error, Response answer) mutable {
              state->done = true;
              asio::post(std::move(work), [handler = std::move(handler), error,
                                           answer = std::move(answer)]() mutable {
                std::move(handler)(error, std::move(answer));
              });
            }));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, Response)>(std::move(initiate),
                                                                              asio::use_awaitable);
}

}  // namespace

namespace detail {

using Clock = std::chrono::steady_clock;

// One accepted connection. Every member but `receiving_since` is used on the
// socket's executor only.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
  tcp::socket socket;
  asio::cancellation_signal cancel;  // emitted by an abort
  bool idle = false;                 // waiting for the head of a next request
  // When the phase under way (head, body, keep-alive wait, write) has gone
  // too long without progress; max while the gateway itself works on the
  // request or waits for its upstream.
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer watchdog;  // wakes the deadline check
  bool over = false;            // the connection's coroutine has ended
  // Since when the connection waits for a request to arrive whole, its head
  // and body (steady-clock ticks); 0 while the gateway works on a request
  // or answers it. Read by the accept loop, which at the bound closes the
  // connection that has waited longest: it has cost nothing yet but a
  // partial upload, and a stalled or drip-fed one would hold its place
  // until its deadline.
  std::atomic<Clock::rep> receiving_since{0};
  // Closed, or picked by the accept loop to be closed for a newcomer: no
  // longer counted against the bound, nor picked, while its close is on its
  // way and its coroutine ends. Cleared when the pick found it busy instead.
  std::atomic<bool> leaving{false};

  void arm(Clock::duration limit) { deadline = Clock::now() + limit; }
  void disarm() { deadline = Clock::time_point::max(); }
};

// Watches the agent's side of a connection while the gateway works on its
// request or streams its answer. When the agent closes it (or it fails), the
// connection's cancellation is emitted: whatever the request's coroutine
// waits for is cancelled, its upstream transfer included, and every wait it
// starts afterwards ends at once. Data of a next request arriving meanwhile
// tells nothing: the watch then ends. One wait on the socket, no coroutine
// of its own; ended when dropped.
class DisconnectWatch {
 public:
  explicit DisconnectWatch(Connection& connection) : state_(std::make_shared<State>(connection)) {
    arm(state_);
  }
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;
  ~DisconnectWatch() { stop(); }

  // Whether the agent went away while watched.
  bool gone() const { return state_->gone; }

  // Ends the watch; its pending wait, if any, ends cancelled. A wait that
  // completes after this touches nothing but the shared state.
  void stop() {
    if (!std::exchange(state_->watching, false) || !state_->pending) return;
    error_code ignored;
    state_->connection.socket.cancel(ignored);
  }

 private:
  struct State {
    explicit State(Connection& c) : connection(c) {}
    Connection& connection;  // used only while `watching`
    bool watching = true;
    bool pending = false;
    bool gone = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->pending = true;
    state->connection.socket.async_wait(tcp::socket::wait_read, [state](const error_code& ec) {
      state->pending = false;
      if (!state->watching || ec == asio::error::operation_aborted) return;
      Connection& c = state->connection;
      if (!ec) {
        char byte;
        error_code peek_ec;
        const std::size_t n =
            c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
        if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) {
          arm(state);
          return;
        }
        if (!peek_ec && n > 0) {
          state->watching = false;  // a next request: not a departure
          return;
        }
      }
      state->watching = false;
      state->gone = true;
      c.cancel.emit(asio::cancellation_type::terminal);
    });
  }

  std::shared_ptr<State> state_;
};

// Ends the deadline check of a connection whose coroutine ends, however it
// ends.
struct EndWatch {
  Connection& connection;
  ~EndWatch() {
    connection.over = true;
    connection.watchdog.cancel();
  }
};

// A request body as the body reader got it: its text, or the refusal.
using BodyText = std::expected<std::string, Rejection>;

// What serving one request found out beside its answer.
struct Exchange {
  bool body_read = false;    // the body has been read whole (or there was none)
  bool client_gone = false;  // the agent went away before its answer
  std::size_t body_bytes = 0;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, tcp::acceptor acceptor, ProxyContext context,
         std::shared_ptr<std::atomic<bool>> paused, std::uint16_t port, StartOptions options)
      : acceptor_(std::move(acceptor)),
        context_(std::move(context)),
        options_(std::move(options)),
        limits_(options_.limits),
        bound_(limits_.max_connections ? limits_.max_connections : connection_bound()),
        tick_(watch_tick(limits_)),
        paused_(std::move(paused)),
        port_(port),
        done_(io, 1) {}

  void run() { asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached); }

  // Starts the graceful shutdown; later calls do nothing.
  void shutdown() {
    if (stopping_.exchange(true)) return;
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

  void abort() {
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

  bool finished() const { return finished_.load(); }
  bool unwound() const { return unwound_.load(); }

  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) {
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

 private:
  // How often a connection's deadline is checked: a quarter of the shortest
  // deadline, so that each is enforced at most that late.
  static Clock::duration watch_tick(const ConnectionLimits& limits) {
    const Clock::duration shortest = std::min(
        {limits.head, limits.body_progress, limits.keep_alive_idle, limits.write_progress});
    return std::max<Clock::duration>(shortest / 4, std::chrono::milliseconds(5));
  }

  asio::awaitable<void> accept_loop();
  // Below the connection bound, returns at once. At the bound, waits for a
  // next connection to arrive, then closes for it the connection that has
  // waited longest for its request to arrive, or, when every connection
  // serves a request, waits until one has ended. False when the gateway
  // stops.
  asio::awaitable<bool> make_room();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  asio::awaitable<void> watch_deadlines(std::shared_ptr<Connection> connection);
  asio::awaitable<BodyText> read_body(Connection& connection, beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& head,
                                      const Headers& headers, Exchange& exchange);
  // The body of a streamed answer after its first piece: true once it was
  // sent whole, false when it could not be. With `at_hand_only` it stops
  // (nothing) at the first piece that would have to be waited for.
  asio::awaitable<std::optional<bool>> stream_rest(Connection& connection, BodyStream& stream,
                                                   std::optional<std::uint64_t> size,
                                                   std::uint64_t& sent, bool chunked,
                                                   bool at_hand_only);
  asio::awaitable<Response> dispatch(Connection& connection, beast::flat_buffer& buffer,
                                     http::request_parser<http::empty_body>& head,
                                     const Headers& headers, Exchange& exchange);
  // Parses the body and runs the route's handler.
  asio::awaitable<Response> handle(Route route, std::string operation, Headers headers,
                                   BodyText text);
  // Writes the answer; false when it could not be written in full. Lowers
  // `keep_alive` when the answer's framing needs the connection's close.
  asio::awaitable<bool> write(Connection& connection, Response& response, unsigned version,
                              bool& keep_alive, bool head_only);
  // Writes all of `buffers`; each write must see the agent accept bytes
  // within the write-progress deadline.
  template <class Buffers>
  asio::awaitable<error_code> send(Connection& connection, const Buffers& buffers);
  // Sends the body's next piece, framed as a chunk when `chunked`, in the
  // same write as `prefix` (the head, when it goes out with the first piece).
  asio::awaitable<error_code> send_piece(Connection& connection, std::string_view prefix,
                                         std::string_view data, bool chunked);
  template <class Serializer>
  asio::awaitable<error_code> send_message(Connection& connection, Serializer& serializer,
                                           bool head_only);
  asio::awaitable<void> linger_close(Connection& connection);

  void ended(const std::shared_ptr<Connection>& connection) {
    {
      std::lock_guard lock(mutex_);
      connections_.erase(connection);
    }
    check_finished();
  }

  void check_finished() {
    {
      std::lock_guard lock(mutex_);
      if (accepting_ || !connections_.empty()) return;
    }
    unwound_.store(true);
    mark_finished();
  }

  void mark_finished() {
    if (finished_.exchange(true)) return;
    done_.try_send(error_code());
  }

  tcp::acceptor acceptor_;  // on its own strand
  const ProxyContext context_;
  const StartOptions options_;
  const ConnectionLimits limits_;
  const std::size_t bound_;  // the most connections open at once
  const Clock::duration tick_;
  const std::shared_ptr<std::atomic<bool>> paused_;
  const std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> unwound_{false};  // the accept loop and every connection's coroutine ended
  std::atomic<std::uint64_t> answered_{1};  // requests answered, for the periodic trim
  std::mutex mutex_;
  bool accepting_ = true;                                        // guarded by mutex_
  std::unordered_set<std::shared_ptr<Connection>> connections_;  // guarded by mutex_
  // Carries one value once the task has finished.
  asio::experimental::concurrent_channel<void(error_code)> done_;
};

asio::awaitable<bool> Server::make_room() {
  bool pending = false;  // a next connection waits to be accepted
  for (;;) {
    if (stopping_) co_return false;
    std::shared_ptr<Connection> oldest;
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
      if (counted < bound_) co_return true;
    }
    if (!pending) {
      // Nobody is closed before a next connection actually arrives.
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kAwait);
      if (ec) co_return !stopping_;
      pending = true;
      continue;
    }
    if (oldest) {
      // Closed only if it still waits by the time its executor runs this.
      oldest->leaving.store(true, std::memory_order_relaxed);
      asio::post(oldest->socket.get_executor(), [oldest] {
        if (oldest->receiving_since.load(std::memory_order_relaxed) == 0) {
          // Busy with a request: counted again. (A connection whose serving
          // has ended meanwhile closed its socket and stays uncounted.)
          if (oldest->socket.is_open()) oldest->leaving.store(false, std::memory_order_relaxed);
          return;
        }
        error_code ignored;
        oldest->socket.close(ignored);
      });
    }
    // Until the connection closed has ended, or while every connection is
    // busy with a request, the next one waits in the listen queue.
    asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(oldest ? 1 : 20));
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
      if (stopping_ || ec == asio::error::operation_aborted) break;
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
      if (stopping_) {
        connection->socket.close(ignored);
        continue;
      }
      connections_.insert(connection);
    }
    auto slot = connection->cancel.slot();
    asio::co_spawn(connection->socket.get_executor(), serve(connection),
                   asio::bind_cancellation_slot(
                       slot, [self, connection](std::exception_ptr) { self->ended(connection); }));
  }
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  check_finished();
}

asio::awaitable<void> Server::watch_deadlines(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  while (!c.over) {
    const Clock::time_point now = Clock::now();
    if (now >= c.deadline) {
      // The read or write under way ends with an error, and with it the
      // connection.
      error_code ignored;
      c.socket.close(ignored);
      co_return;
    }
    c.watchdog.expires_at(std::min(c.deadline, now + tick_));
    co_await c.watchdog.async_wait(kAwait);
  }
}

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> connection) {
  tcp::socket& socket = connection->socket;
  EndWatch end_watch{*connection};
  // The first request's head is due within the head time of the accept.
  connection->arm(limits_.head);
  asio::co_spawn(socket.get_executor(), watch_deadlines(connection), asio::detached);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    connection->idle = true;
    if (stopping_) break;
    if (!first) {
      connection->receiving_since.store(Clock::now().time_since_epoch().count(),
                                        std::memory_order_relaxed);
      if (buffer.size() == 0) {
        // A kept-alive connection: the next request's first bytes may take
        // the keep-alive time, the rest of its head the head time.
        connection->arm(limits_.keep_alive_idle);
        auto [wait_ec, got] = co_await socket.async_read_some(
            buffer.prepare(beast::read_size(buffer, 64 * 1024)), kAwait);
        if (wait_ec) break;
        buffer.commit(got);
      }
      connection->arm(limits_.head);
    }
    first = false;
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);  // the body reader applies the limit
    auto [ec, n] = co_await http::async_read_header(socket, buffer, head, kAwait);
    connection->disarm();
    connection->idle = false;
    if (ec || head.is_done()) connection->receiving_since.store(0, std::memory_order_relaxed);
    if (ec) {
      if (is_client_gone(ec)) break;
      Response refusal;
      refusal.status = ec == http::error::header_limit ? 431 : 400;
      bool keep_alive = false;
      co_await write(*connection, refusal, 11, keep_alive, false);
      break;
    }

    const auto& req = head.get();
    const unsigned version = req.version();
    const bool head_only = req.method() == http::verb::head;
    const bool wants_keep_alive = req.keep_alive();
    Headers headers = request_headers(req);
    Exchange exchange;
    exchange.body_read = head.is_done();

    Response response = co_await dispatch(*connection, buffer, head, headers, exchange);
    connection->receiving_since.store(0, std::memory_order_relaxed);
    if (exchange.client_gone) break;
    add_cross_origin_headers(response, headers.find("origin"));

    bool keep_alive = wants_keep_alive && exchange.body_read && !stopping_;
    bool written = co_await write(*connection, response, version, keep_alive, head_only);
    if (exchange.body_bytes >= kTrimAfterBodyBytes) {
      trim_memory_soon();
    } else if (answered_.fetch_add(1, std::memory_order_relaxed) % kTrimEvery == 0) {
      trim_memory_periodically();
    }
    if (!written) break;
    if (!keep_alive) {
      if (!exchange.body_read) co_await linger_close(*connection);
      break;
    }
  }
  connection->leaving.store(true, std::memory_order_relaxed);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The layers, outermost first: the framing and duplicate-field checks, the
// Host and Origin checks, the cross-origin preflight, the pause switch, the
// route table with its default answers, the body reader and the handler.
asio::awaitable<Response> Server::dispatch(Connection& connection, beast::flat_buffer& buffer,
                                           http::request_parser<http::empty_body>& head,
                                           const Headers& headers, Exchange& exchange) {
  const auto& req = head.get();
  if (auto refusal = malformed_head(headers)) co_return std::move(*refusal);
  const std::string* host = headers.find("host");
  const std::string* origin = headers.find("origin");
  if (!host || !is_own_host(*host, port_)) co_return foreign_host_response();
  if (origin && !is_allowed_origin(*origin)) co_return foreign_origin_response();
  if (req.method() == http::verb::options) co_return preflight_response(origin);
  if (req.method() == http::verb::post && paused_->load(std::memory_order_seq_cst)) {
    co_return paused_response();
  }

  RouteMatch match = match_route(req.method_string(), req.target());
  Response response;
  switch (match.kind) {
    case RouteMatch::Kind::no_path:
      response.status = 404;
      co_return response;
    case RouteMatch::Kind::wrong_method:
      response.status = 405;
      response.headers.add("allow", std::string(match.allow));
      co_return response;
    case RouteMatch::Kind::bad_path:
      co_return text_response(400, "Invalid URL: the path is not valid UTF-8");
    case RouteMatch::Kind::matched:
      break;
  }
  if (match.route == Route::health) co_return health(context_);
  if (match.route == Route::model_catalog) co_return model_catalog(context_, headers);

  BodyText text = co_await read_body(connection, buffer, head, headers, exchange);
  connection.receiving_since.store(0, std::memory_order_relaxed);
  if (!connection.socket.is_open()) {
    // Closed for want of progress, or to make room while the last of the
    // request was already on its way in: nobody is left to answer, so the
    // request is not served.
    exchange.client_gone = true;
    co_return Response();
  }
  exchange.body_bytes = text ? text->size() : 0;
  LargeRequestSlot large;
  if (exchange.body_bytes >= limits_.heavy_body_bytes) {
    auto [refused] = co_await large_requests().async_send(error_code(), kAwait);
    large.held = !refused;
  }
  asio::awaitable<Response> task =
      handle(match.route, std::move(match.operation), headers, std::move(text));
  // A large body's parsing and conversion run off this thread, so that the
  // other connections it serves are not held up meanwhile.
  if (exchange.body_bytes >= limits_.heavy_body_bytes) task = off_io_thread(std::move(task));
  // An agent that goes away while its request is served cancels the
  // handler, and with it any upstream transfer.
  DisconnectWatch watch(connection);
  Response answer = co_await std::move(task);
  watch.stop();
  if (watch.gone()) {
    exchange.client_gone = true;
    co_await asio::this_coro::reset_cancellation_state();
    co_return Response();
  }
  co_return answer;
}

asio::awaitable<Response> Server::handle(Route route, std::string operation, Headers headers,
                                         BodyText text) {
  JsonBody body =
      text ? parse_json_body(*text) : JsonBody(std::unexpected(std::move(text.error())));
  // Only the parsed form is needed from here on. (Assigning an empty text
  // would keep the buffer: a string moved from an empty one keeps its own.)
  if (text) std::string().swap(*text);
  asio::awaitable<Response> handler =
      options_.post_handler ? options_.post_handler(context_, std::move(headers), std::move(body))
      : route == Route::gemini
          ? gemini(context_, std::move(operation), std::move(headers), std::move(body))
      : route == Route::chat_completions
          ? chat_completions(context_, std::move(headers), std::move(body))
      : route == Route::responses ? responses(context_, std::move(headers), std::move(body))
                                  : messages(context_, std::move(headers), std::move(body));
  // The handler has the document now; what was moved from still holds its arena.
  release(body);
  co_return co_await answer_or_500(std::move(handler));
}

asio::awaitable<BodyText> Server::read_body(Connection& connection, beast::flat_buffer& buffer,
                                            http::request_parser<http::empty_body>& head,
                                            const Headers& headers, Exchange& exchange) {
  const std::string* content_type = headers.find("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return std::unexpected(missing_json_content_type());
  }
  if (auto length = head.content_length(); length && *length > kBodyLimit) {
    co_return std::unexpected(body_too_large());
  }
  const std::string* expect = headers.find("expect");
  if (!head.is_done() && expect && iequals(*expect, "100-continue") && head.get().version() >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec = co_await send(connection, asio::buffer(kContinue));
    if (ec) co_return std::unexpected(body_unreadable(ec.message()));
  }
  if (auto length = head.content_length(); length && !head.is_done() && !head.chunked()) {
    // A body of known length is read straight into its string: a few large
    // reads instead of the parser's many small ones, which for the bodies
    // of coding agents (hundreds of kilobytes) cost more than parsing them.
    // The string grows as the bytes arrive, so that a declared length
    // reserves at most four times what the agent has sent; the room is
    // not zeroed first, as the reads write every byte of it that is kept.
    const std::size_t total = static_cast<std::size_t>(*length);
    const std::size_t buffered = std::min<std::size_t>(buffer.size(), total);
    // (The size is the one asked for: libstdc++ 12 hands the operation
    // the new capacity instead.)
    const auto grow = [](std::string& text, std::size_t size) {
      text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    };
    std::string body;
    grow(body, std::min(total, std::max<std::size_t>(buffered, kFirstBodyRead)));
    asio::buffer_copy(asio::buffer(body.data(), buffered), buffer.data());
    buffer.consume(buffered);
    std::size_t got = buffered;
    std::size_t progress_mark = got;
    connection.arm(limits_.body_progress);
    while (got < total) {
      if (got == body.size()) grow(body, std::min(total, body.size() * 4));
      auto [ec, n] = co_await connection.socket.async_read_some(
          asio::buffer(body.data() + got, body.size() - got), kAwait);
      if (ec) {
        connection.disarm();
        co_return std::unexpected(body_unreadable(ec.message()));
      }
      got += n;
      if (got - progress_mark >= limits_.body_progress_bytes) {
        progress_mark = got;
        connection.arm(limits_.body_progress);
      }
    }
    connection.disarm();
    exchange.body_read = true;
    co_return body;
  }
  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(kBodyLimit);
  std::size_t got = 0;
  std::size_t progress_mark = 0;
  connection.arm(limits_.body_progress);
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(connection.socket, buffer, parser, kAwait);
    if (ec) {
      connection.disarm();
      if (ec == http::error::body_limit) co_return std::unexpected(body_too_large());
      co_return std::unexpected(body_unreadable(ec.message()));
    }
    got += n;
    if (got - progress_mark >= limits_.body_progress_bytes) {
      progress_mark = got;
      connection.arm(limits_.body_progress);
    }
  }
  connection.disarm();
  exchange.body_read = true;
  co_return std::move(parser.get().body());
}

template <class Buffers>
asio::awaitable<error_code> Server::send(Connection& connection, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  error_code ec;
  while (beast::buffer_bytes(rest) != 0) {
    connection.arm(limits_.write_progress);
    auto [write_ec, n] = co_await connection.socket.async_write_some(rest, kAwait);
    if (write_ec) {
      ec = write_ec;
      break;
    }
    rest.consume(n);
  }
  connection.disarm();
  co_return ec;
}

asio::awaitable<error_code> Server::send_piece(Connection& connection, std::string_view prefix,
                                               std::string_view data, bool chunked) {
  if (chunked) {
    co_return co_await send(
        connection, beast::buffers_cat(asio::buffer(prefix), http::make_chunk(asio::buffer(data))));
  }
  co_return co_await send(connection, beast::buffers_cat(asio::buffer(prefix), asio::buffer(data)));
}

asio::awaitable<std::optional<bool>> Server::stream_rest(Connection& connection, BodyStream& stream,
                                                         std::optional<std::uint64_t> size,
                                                         std::uint64_t& sent, bool chunked,
                                                         bool at_hand_only) {
  for (;;) {
    if (at_hand_only && !stream.ready()) co_return std::nullopt;
    Result<std::optional<std::string>> chunk = co_await stream.next();
    if (!chunk) co_return false;
    if (!*chunk) co_return true;
    const std::string& data = **chunk;
    if (size && sent + data.size() > *size) co_return false;
    sent += data.size();
    if (co_await send_piece(connection, {}, data, chunked)) co_return false;
  }
}

template <class Serializer>
asio::awaitable<error_code> Server::send_message(Connection& connection, Serializer& serializer,
                                                 bool head_only) {
  if (head_only) serializer.split(true);
  error_code ec;
  while (head_only ? !serializer.is_header_done() : !serializer.is_done()) {
    connection.arm(limits_.write_progress);
    auto [write_ec, n] = co_await http::async_write_some(connection.socket, serializer, kAwait);
    if (write_ec) {
      ec = write_ec;
      break;
    }
  }
  connection.disarm();
  co_return ec;
}

asio::awaitable<bool> Server::write(Connection& connection, Response& response, unsigned version,
                                    bool& keep_alive, bool head_only) {
  if (!response.stream) {
    http::response<http::string_body> message;
    message.version(version);
    set_status(message, response.status);
    for (const auto& field : response.headers) message.insert(field.name, field.value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    http::response_serializer<http::string_body> serializer(message);
    error_code ec = co_await send_message(connection, serializer, head_only);
    co_return !ec;
  }

  // A streamed body: the stream is dropped as soon as the answer is over,
  // whether it ended, failed or the agent went away.
  std::unique_ptr<BodyStream> stream = std::move(response.stream);
  http::response<http::empty_body> message;
  message.version(version);
  set_status(message, response.status);
  for (const auto& field : response.headers) message.insert(field.name, field.value);
  const std::optional<std::uint64_t> size = stream->size();
  const bool chunked = !size && version >= 11;
  if (size) {
    message.content_length(*size);
  } else if (chunked) {
    message.chunked(true);
  } else {
    keep_alive = false;  // an HTTP/1.0 agent reads the body up to the close
  }
  message.keep_alive(keep_alive);
  if (head_only) {
    http::response_serializer<http::empty_body> serializer(message);
    error_code head_ec = co_await send_message(connection, serializer, true);
    co_return !head_ec;
  }

  // When the first chunk is already at hand (a whole answer, or an upstream
  // that sent its head and first event together), it goes out with the head
  // in one write: the agent then reads the answer's start at once instead
  // of in two rounds. Otherwise the head goes alone, so that the agent sees
  // it while the body is still on its way.
  std::string head = head_text(message);
  std::uint64_t sent = 0;
  bool ended = false;  // the body ended with the head's write
  if (stream->ready()) {
    Result<std::optional<std::string>> first = co_await stream->next();
    if (!first) co_return false;
    if (!*first) {
      error_code ec = co_await send(connection, asio::buffer(head));
      if (ec) co_return false;
      ended = true;
    } else {
      const std::string& data = **first;
      if (size && data.size() > *size) co_return false;
      sent = data.size();
      if (co_await send_piece(connection, head, data, chunked)) co_return false;
    }
  } else {
    error_code head_ec = co_await send(connection, asio::buffer(head));
    if (head_ec) co_return false;
  }

  if (!ended) {
    // What is at hand already (most often the end of a whole answer) needs
    // no watch: only a wait for more does.
    std::optional<bool> complete =
        co_await stream_rest(connection, *stream, size, sent, chunked, true);
    if (complete && !*complete) co_return false;
    ended = complete.has_value();
  }
  if (!ended) {
    // An agent that goes away mid-stream ends the upstream's transfer too.
    DisconnectWatch watch(connection);
    std::optional<bool> complete;
    try {
      complete = co_await stream_rest(connection, *stream, size, sent, chunked, false);
    } catch (const boost::system::system_error& e) {
      // After a departure every wait ends at once with this error.
      if (!watch.gone() || e.code() != asio::error::operation_aborted) throw;
    }
    watch.stop();
    if (watch.gone()) {
      co_await asio::this_coro::reset_cancellation_state();
      co_return false;
    }
    if (!complete || !*complete) co_return false;
  }
  stream.reset();
  if (size && sent != *size) co_return false;
  if (chunked) {
    error_code ec = co_await send(connection, http::make_chunk_last());
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Server::linger_close(Connection& connection) {
  tcp::socket& socket = connection.socket;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), kLingerTime);
  auto drain = [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 16 * 1024> scratch;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) co_return;
      total += n;
    }
  };
  co_await (drain(socket) || deadline.async_wait(kAwait));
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
  };
  auto store_writer = context.store_writer;
  // The pacing timers live on the blocking pool, which outlives the
  // connections (see workers()).
  store_writer->pace(
      kRequestWrites, [](std::chrono::milliseconds delay, std::function<void()> job) {
        auto timer = std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), delay);
        timer->async_wait([timer, job = std::move(job)](const error_code&) { job(); });
      });
  store_writer->on_backlog_written(kTrimAfterRows, [] { trim_memory_soon(); });
  // The providers' keys are read (and opened) once now, on the blocking
  // pool, so that the first requests find them in memory.
  asio::post(blocking_pool(), [store] {
    for (const config::Provider& provider : store->snapshot()->providers) {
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
