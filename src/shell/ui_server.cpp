// The loopback UI server on Boost.Beast: one coroutine per connection on a
// strand of its own; a call's answer lines and an event stream's lines come
// from other threads through a queue that wakes the connection's coroutine.

#include "shell/ui_server.hpp"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "common/json.hpp"
#include "lib/bridge.hpp"
#include "shell/ui_access.hpp"

namespace vantrel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values beside the result, so a failed or cancelled operation is tested
// through `ec` instead of being caught.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Above the commands' own 24 MB refusals, so that those answer first.
constexpr std::uint64_t kBodyLimit = 64ull << 20;
// A request head above 65,536 bytes ends the connection without an answer; `session` replies only
// to an oversized body.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How long a connection may take to send a request, and a write to drain.
constexpr auto kReadTimeout = std::chrono::seconds(120);
// This bounds each wait for a slow reader, since most writes set it afresh just before they start.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

using Request = http::request<http::string_body>;

// Lines handed from any thread to one connection's coroutine, in order.
class LineQueue : public std::enable_shared_from_this<LineQueue> {
 public:
  explicit LineQueue(asio::any_io_executor strand) : timer_(std::move(strand)) {}

  // `last` ends the queue after this line; later pushes are dropped.
  void push(std::string line, bool last) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    // Lines waiting together are joined into one string, so each must bring its own newline.
    lines_ += line;
    done_ = last;
    wake_locked();
  }
  // Lines already queued are kept: the next `take` still returns them, together with the end mark.
  void close() {
    std::lock_guard lock(mutex_);
    done_ = true;
    wake_locked();
  }

  // The lines queued so far, waiting while there are none, and whether the
  // queue has ended. Must be awaited on the strand given at construction.
  asio::awaitable<std::pair<std::string, bool>> take() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        // Once the queue has ended and been emptied, this returns an empty string and true at
        // once, without waiting.
        if (!lines_.empty() || done_) {
          std::string out = std::move(lines_);
          // A moved-from string has no specified content, so it is emptied before `push` appends
          // to it again.
          lines_.clear();
          // Text and flag are read under the same lock, so a last line is handed over together
          // with its end mark.
          co_return std::pair{std::move(out), done_};
        }
        // Set under the lock that found the queue empty, so a push that follows is sure to see it
        // and post a wake-up.
        waiting_ = true;
      }
      // A push between the unlock and this wait posts its wake-up to the
      // strand, which runs it only once this coroutine has suspended here.
      timer_.expires_at(asio::steady_timer::time_point::max());
      // The timer never expires by itself; a wake-up cancels it. The resulting error is ignored,
      // and the loop looks at the queue again.
      co_await timer_.async_wait(kAwait);
      auto state = co_await asio::this_coro::cancellation_state;
      // A wake-up cancels just the timer, whereas losing the race in `event_stream` cancels the
      // coroutine itself. Without this test the loop would go back to waiting in the second case.
      if (state.cancelled() != asio::cancellation_type::none)
        co_return std::pair{std::string(), true};
    }
  }

 private:
  // The caller must hold the mutex. Clearing the flag makes several pushes share one wake-up:
  // three lines pushed before the coroutine resumes post a single cancel and leave as one chunk.
  // The cancel is posted because the timer belongs to the strand, and the captured pointer keeps
  // the queue alive until it runs.
  void wake_locked() {
    if (!waiting_) return;
    waiting_ = false;
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

  asio::steady_timer timer_;  // used on the strand only
  std::mutex mutex_;
  std::string lines_;     // guarded by mutex_
  bool done_ = false;     // guarded by mutex_
  bool waiting_ = false;  // guarded by mutex_
};

// Keeps answers out of caches, holds the browser to the declared content type and stops the page's
// address from being passed on as a referrer.
void set_common_headers(http::fields& fields) {
  fields.set(http::field::cache_control, "no-store");
  fields.set("X-Content-Type-Options", "nosniff");
  fields.set("Referrer-Policy", "no-referrer");
}

// Takes the HTTP version and the keep-alive wish from the request; `prepare_payload` then derives
// the length header from the body, so the body must be set first.
http::response<http::string_body> plain(const Request& req, http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  set_common_headers(res);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// A successful result is already JSON and is inserted as it stands, while an error message is
// plain text and gets quoted and escaped. The text null gives {"ok":null}; the message Not found
// gives {"error":"Not found"}.
std::string answer_line(const Result<std::string>& result) {
  std::string line;
  if (result) {
    line = "{\"ok\":" + *result + "}";
  } else {
    line = "{\"error\":";
    json::write_string(line, result.error().message());
    line += '}';
  }
  line += '\n';
  return line;
}

std::string answer_line(const lib::Answer& answer) {
  if (answer) return answer_line(Result<std::string>(*answer));
  return answer_line(Result<std::string>(fail(answer.error())));
}

std::string progress_line(const bj::value& message) {
  std::string line = "{\"progress\":";
  json::write_to(line, message);
  line += "}\n";
  return line;
}

// The name is escaped as a JSON string and the payload is serialized as a value: an event x with
// payload 1 gives {"event":"x","payload":1}.
std::string event_line(const lib::Event& event) {
  std::string line = "{\"event\":";
  json::write_string(line, event.name);
  line += ",\"payload\":";
  json::write_to(line, event.payload);
  line += "}\n";
  return line;
}

// "/ipc/events?x=1" gives "/ipc/events"; without a query or fragment the whole target is returned.
// The result is a view into the request and must not outlive it.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace

// Shared by the server object, the accept loop and the connections, so that a running coroutine
// can outlast the UiServer. Connections run on strands of their own, which is why the stream list
// and the stop flag need the mutex.
struct UiServer::State : std::enable_shared_from_this<UiServer::State> {
  State(asio::io_context& io_context, std::shared_ptr<const lib::CommandContext> command_context,
        lib::Events& event_hub, UiServerOptions server_options)
      : io(io_context),
        acceptor(asio::make_strand(io_context)),
        context(std::move(command_context)),
        events(event_hub),
        options(std::move(server_options)),
        token(new_token()) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<const lib::CommandContext> context;
  // Held by reference like `io`, so both must outlive this state and the coroutines that use it.
  lib::Events& events;
  const UiServerOptions options;
  const std::string token;
  // Written by `start` before the accept loop is spawned and only read afterwards, so it needs no
  // lock.
  std::uint16_t port = 0;

  std::mutex mutex;
  // Weak pointers let a finished stream's queue go; the dead entries are swept out when the next
  // stream registers.
  std::vector<std::weak_ptr<LineQueue>> streams;  // guarded by mutex: open event streams
  bool stopped = false;                           // guarded by mutex

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);
  // The result here and in the functions below says whether `session` may read another request
  // from the connection; false closes it.
  asio::awaitable<bool> handle(beast::tcp_stream& stream, Request& req);
  asio::awaitable<bool> call(beast::tcp_stream& stream, Request& req, std::string_view name);
  asio::awaitable<bool> restart(beast::tcp_stream& stream, Request& req);
  asio::awaitable<bool> event_stream(beast::tcp_stream& stream, Request& req);
  asio::awaitable<bool> asset(beast::tcp_stream& stream, Request& req);
};

namespace {

// `res` is a reference, so the call must be awaited in the expression that makes it, while the
// response still exists.
template <typename Body>
asio::awaitable<bool> send(beast::tcp_stream& stream, http::response<Body>&& res) {
  const bool keep = res.keep_alive();
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, kAwait);
  co_return !ec && keep;
}

// Writes the head of a streamed answer, then the queue's lines as chunks
// until the queue ends.
asio::awaitable<bool> send_lines(beast::tcp_stream& stream, const Request& req,
                                 std::shared_ptr<LineQueue> queue) {
  // The body type is empty because the serializer writes just the head; the chunks are then
  // written by hand.
  http::response<http::empty_body> res{http::status::ok, req.version()};
  set_common_headers(res);
  res.set(http::field::content_type, "application/x-ndjson");
  res.keep_alive(req.keep_alive());
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  stream.expires_after(kWriteTimeout);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kAwait); ec)
    co_return false;
  for (;;) {
    auto [lines, done] = co_await queue->take();
    // A chunk of length zero marks the end of a chunked body, so an empty batch must not be
    // written as one.
    if (!lines.empty()) {
      // The limit starts afresh for each chunk, so a long silence between two lines does not use
      // it up.
      stream.expires_after(kWriteTimeout);
      auto [ec, n] =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(lines)), kAwait);
      if (ec) co_return false;
    }
    // Tested after the write, because the final batch can carry text and the end mark together.
    if (done) break;
  }
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kAwait);
  co_return !ec && req.keep_alive();
}

// Completes when the peer closes the connection (or sends anything, which
// an event stream's client never does).
asio::awaitable<void> wait_for_close(tcp::socket& socket) {
  char byte;
  // Reads from the socket directly, so the stream's write limit does not apply to this open-ended
  // wait.
  co_await socket.async_read_some(asio::buffer(&byte, 1), kAwait);
}

}  // namespace

asio::awaitable<void> UiServer::State::accept_loop() {
  // The coroutine otherwise holds a bare `this`; the pointer keeps the state alive for as long as
  // the loop runs.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kAwait);
    if (ec) {
      // `stop` closes the acceptor, which fails the pending accept and ends the loop here. Other
      // errors, such as a connection dropped before it was accepted, just lead to the next accept.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // Fetched before the socket is moved, since the order in which the arguments below are
    // evaluated is not fixed.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, self->session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> UiServer::State::session(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because one read may already bring in the first bytes of the next
  // request.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      // A parser handles a single message, so each request gets a new one with its limits set
      // again.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      // The limit also covers the idle time before the next request on a kept connection.
      stream.expires_after(kReadTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      if (ec == http::error::body_limit) {
        // The parser has not finished a request, so a bare one carrying only the version stands in
        // for building the answer. The connection must then close, as the rest of the body is
        // still unread and would be taken for a new request.
        Request head;
        head.version(parser.get().version());
        auto res = plain(head, http::status::payload_too_large, "Request body too large");
        res.keep_alive(false);
        co_await send(stream, std::move(res));
        break;
      }
      // A closed connection, a timeout and a malformed request all end here without an answer.
      if (ec) break;
      Request req = parser.release();
      if (!co_await handle(stream, req)) break;
    }
  } catch (const std::exception&) {
    // A cancelled or failed connection ends here; nothing else depends on it.
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// The checks go from general to specific: Host and Origin for each request, then the token for
// paths under /ipc. Page files need no token, because the page must load before its script can
// send one.
asio::awaitable<bool> UiServer::State::handle(beast::tcp_stream& stream, Request& req) {
  // A missing Host header reads as an empty string and is refused as well.
  if (!is_own_host(req[http::field::host], port)) {
    co_return co_await send(stream, plain(req, http::status::forbidden, "Forbidden"));
  }
  if (auto origin = req.find(http::field::origin);
      origin != req.end() && !is_own_origin(origin->value(), port)) {
    co_return co_await send(stream, plain(req, http::status::forbidden, "Forbidden"));
  }
  const std::string_view path = path_of(req.target());
  constexpr std::string_view kIpc = "/ipc/";
  if (path.starts_with(kIpc) || path == "/ipc") {
    if (!has_token(req[http::field::authorization], token)) {
      co_return co_await send(stream, plain(req, http::status::forbidden, "Forbidden"));
    }
    if (path == "/ipc/events") {
      if (req.method() != http::verb::get) {
        co_return co_await send(stream,
                                plain(req, http::status::method_not_allowed, "Method not allowed"));
      }
      co_return co_await event_stream(stream, req);
    }
    // Both "/ipc" and "/ipc/" name no command, and ruling them out here gives `substr` below a
    // name of at least one character.
    if (req.method() != http::verb::post || path.size() == kIpc.size() || path == "/ipc") {
      co_return co_await send(stream,
                              plain(req, http::status::method_not_allowed, "Method not allowed"));
    }
    co_return co_await call(stream, req, path.substr(kIpc.size()));
  }
  if (req.method() != http::verb::get) {
    co_return co_await send(stream,
                            plain(req, http::status::method_not_allowed, "Method not allowed"));
  }
  co_return co_await asset(stream, req);
}

// Runs one named operation and streams its lines as the answer. Once the arguments parse, the
// status is 200 even if the operation fails; success or failure is told by the last line.
asio::awaitable<bool> UiServer::State::call(beast::tcp_stream& stream, Request& req,
                                            std::string_view name) {
  bj::object args;
  // An empty body stands for no arguments.
  if (!req.body().empty()) {
    auto parsed = json::parse(req.body());
    if (!parsed || !parsed->is_object()) {
      co_return co_await send(
          stream, plain(req, http::status::bad_request, "The arguments must be one JSON object"));
    }
    args = std::move(parsed->get_object());
  }
  // Handled apart from the queue, because its first line must have reached the page before the
  // restart function is called.
  if (name == lib::bridge::kRestart && options.restart) co_return co_await restart(stream, req);
  auto queue = std::make_shared<LineQueue>(co_await asio::this_coro::executor);
  // Asked ahead of the general shell operations, which would answer these names with a refusal.
  if (options.updater && UpdaterOperations::handles(name)) {
    options.updater->run(
        name, args,
        [queue](std::uint64_t, bj::value message) { queue->push(progress_line(message), false); },
        [queue](Result<std::string> answer) { queue->push(answer_line(answer), true); });
  } else if (is_shell_operation(name)) {
    queue->push(answer_line(run_http_operation(*context->shell, name, args, options.restart)),
                true);
  } else {
    // The callbacks share ownership of the queue, so one that arrives after the connection has
    // gone still has a valid object to push to.
    auto progress = [queue](std::uint64_t, bj::value message) {
      queue->push(progress_line(message), false);
    };
    auto reply = [queue](lib::Answer answer) { queue->push(answer_line(answer), true); };
    if (!lib::dispatch(context, std::string(name), std::move(args), progress, reply)) {
      // Without this line an unknown name would leave the queue open and the page waiting for an
      // answer.
      queue->push(answer_line(Result<std::string>(fail(lib::command_not_found(name)))), true);
    }
  }
  co_return co_await send_lines(stream, req, std::move(queue));
}

// The new image closes every descriptor of this one, this connection too,
// before it could answer; so the page hears that the restart was accepted
// before it happens, and an answer comes only when it failed.
asio::awaitable<bool> UiServer::State::restart(beast::tcp_stream& stream, Request& req) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  set_common_headers(res);
  res.set(http::field::content_type, "application/x-ndjson");
  res.keep_alive(false);
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  // Set once for all the writes below; the pauses add at most about 650 ms, 100 rounds of 5 and
  // then 150.
  stream.expires_after(kWriteTimeout);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kAwait); ec)
    co_return false;
  const std::string accepted = progress_line(bj::value("restarting"));
  if (auto [ec, n] =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(accepted)), kAwait);
      ec) {
    co_return false;
  }
  // The new image closes this connection: let the page read "restarting"
  // first, or it cannot tell a restart from a connection that broke. Wait
  // until the peer has acknowledged every byte (bounded), then a moment for
  // the page to take the line.
  asio::steady_timer pause(stream.get_executor());
  for (int waited = 0; waited < 100; ++waited) {
    int unsent = 0;
    // SIOCOUTQ reports the bytes in the send queue that are not yet acknowledged. If the query
    // itself fails, the wait ends early and the restart goes ahead.
    if (::ioctl(stream.socket().native_handle(), SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(kAwait);
  }
  pause.expires_after(std::chrono::milliseconds(150));
  co_await pause.async_wait(kAwait);
  // Returns only on failure.
  const Result<void> restarted = options.restart();
  // Reaching this point means that the old process is still running, so even a successful return
  // is reported as an error.
  const std::string answer =
      answer_line(restarted ? Result<std::string>(fail("The restart returned without restarting"))
                            : Result<std::string>(fail(restarted.error().message())));
  if (auto [ec, n] =
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(answer)), kAwait);
      ec) {
    co_return false;
  }
  co_await asio::async_write(stream, http::make_chunk_last(), kAwait);
  co_return false;
}

asio::awaitable<bool> UiServer::State::event_stream(beast::tcp_stream& stream, Request& req) {
  auto queue = std::make_shared<LineQueue>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex);
    // The flag is read under the lock that also covers the registration: either `stop` finds this
    // queue in the list and closes it, or this stream sees the flag and ends without an answer.
    if (stopped) co_return false;
    std::erase_if(streams, [](const std::weak_ptr<LineQueue>& weak) { return weak.expired(); });
    streams.push_back(queue);
  }
  // Listening starts before the head is written, so events raised in the meantime wait in the
  // queue.
  const std::uint64_t listener =
      events.listen([queue](const lib::Event& event) { queue->push(event_line(event), false); });
  // `wait_for_close` may swallow a byte of a following request, so the connection cannot be used
  // again.
  req.keep_alive(false);
  try {
    // Whichever side finishes first cancels the other: a closed peer ends the wait for lines, and
    // a queue closed by `stop` ends the read.
    co_await (send_lines(stream, req, queue) || wait_for_close(stream.socket()));
  } catch (const std::exception&) {
  }
  // Reached after an exception too, so the hub does not keep a listener for a finished stream;
  // closing the queue then drops late pushes.
  events.unlisten(listener);
  queue->close();
  co_return false;
}

asio::awaitable<bool> UiServer::State::asset(beast::tcp_stream& stream, Request& req) {
  std::string_view path = path_of(req.target());
  if (path == "/") path = "/index.html";
  // Without an asset function each path is answered with 404.
  std::optional<Asset> found = options.assets ? options.assets(path) : std::nullopt;
  if (!found) co_return co_await send(stream, plain(req, http::status::not_found, "Not found"));
  http::response<http::string_body> res{http::status::ok, req.version()};
  set_common_headers(res);
  res.set(http::field::content_type, found->content_type);
  if (!options.content_security_policy.empty()) {
    res.set("Content-Security-Policy", options.content_security_policy);
  }
  res.keep_alive(req.keep_alive());
  res.body() = std::move(found->body);
  res.prepare_payload();
  co_return co_await send(stream, std::move(res));
}

// Nothing is accepted until the socket is bound, listening and its port recorded. A failed step
// skips the later ones and is returned as the error.
Result<std::shared_ptr<UiServer>> UiServer::start(
    asio::io_context& io, std::shared_ptr<const lib::CommandContext> context, lib::Events& events,
    UiServerOptions options) {
  auto state = std::make_shared<State>(io, std::move(context), events, std::move(options));
  error_code ec;
  // Port 0 lets the system choose a free port, which is read back once the socket is bound.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(ec.message()).context("Start the UI server"));
  // Must come before the accept loop starts, because the Host and Origin checks compare against
  // this port.
  state->port = state->acceptor.local_endpoint().port();
  asio::co_spawn(state->acceptor.get_executor(), state->accept_loop(), asio::detached);
  return std::shared_ptr<UiServer>(new UiServer(std::move(state)));
}

UiServer::~UiServer() {
  stop();
}

std::uint16_t UiServer::port() const {
  return state_->port;
}
const std::string& UiServer::token() const {
  return state_->token;
}
std::string UiServer::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", state_->port, state_->token);
}

// Ends the accept loop and the open event streams without waiting for either. Other connections
// are not in the list and run to their own end.
void UiServer::stop() {
  std::vector<std::weak_ptr<LineQueue>> streams;
  {
    std::lock_guard lock(state_->mutex);
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (state_->stopped) return;
    state_->stopped = true;
    streams.swap(state_->streams);
  }
  // The accept loop uses the acceptor on this strand, so the close is posted there; the captured
  // pointer keeps the state alive until it has run.
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
  for (auto& weak : streams) {
    // Runs after the state's lock is released, on a list no other thread can reach; a stream that
    // has already ended yields no pointer.
    if (auto queue = weak.lock()) queue->close();
  }
}

}  // namespace vantrel::shell
