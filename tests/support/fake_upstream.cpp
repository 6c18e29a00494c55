/*
 * Runs a scripted HTTP/1.1 server on a loopback port, plus two sockets that leave connections
 * unanswered or refused. One thread runs the io_context: the accept loop starts a session for each
 * connection, which reads a request, records it, picks a reply and writes it with the chosen
 * framing, pauses and ending. Test threads queue replies and read counters under a mutex and wait
 * on a condition variable, while the hold gate belongs to the io thread and is reached by posting
 * to it.
 */
#include "support/fake_upstream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace vantrel::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so an ordinary disconnect does not end a coroutine with an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so bytes go through unsigned
           // char first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Names match without regard to case, and the first of several equal headers wins.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::json(std::uint16_t status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.chunks = {std::move(body)};
  return r;
}

Reply Reply::sse(std::vector<std::string> events) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // Each event becomes one chunk and is sent verbatim, so the caller supplies the blank line that
  // ends an event.
  r.chunks = std::move(events);
  r.framing = Framing::chunked;
  return r;
}

Reply Reply::redirect(std::uint16_t status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

struct FakeUpstream::Impl {
  asio::io_context io;  // declared first: destroyed last, after the state the sessions used
  tcp::acceptor acceptor{io};
  std::thread thread;

  // io thread only: the held replies waiting for `release`.
  int permits = 0;
  // Points at timers inside suspended pass_gate coroutines, each of which removes its own entry
  // before its timer dies.
  std::deque<asio::steady_timer*> held;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by mutex.
  std::deque<Reply> script;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::size_t replies_written = 0;
  std::uint64_t bytes = 0;

  template <typename Pred>
  bool wait(std::chrono::milliseconds bound, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, pred);
  }

  // Changes guarded state and then wakes the waiters after unlocking, so they do not wake just to
  // block on the mutex.
  template <typename F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  // The request is recorded before a reply is picked, so waiters see it even while its reply is
  // held. Scripted replies go first, then the handler, then a 404.
  Reply choose(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    changed.notify_all();
    if (!script.empty()) {
      Reply r = std::move(script.front());
      script.pop_front();
      return r;
    }
    // The handler runs on the io thread with the mutex held, so it must not call methods of this
    // server that take the lock.
    if (handler) return handler(requests.back());
    return Reply::json(404, R"({"error":{"message":"no scripted reply"}})");
  }

  asio::awaitable<void> pass_gate() {
    // A wake-up is no promise of a permit. With two replies held and one release, both wake, the
    // first takes the permit and the second finds 0 and waits again.
    while (permits == 0) {
      // This timer does not expire in practice; cancelling it is what wakes the coroutine.
      asio::steady_timer timer(io, asio::steady_timer::time_point::max());
      held.push_back(&timer);
      co_await timer.async_wait(kTuple);
      held.erase(std::find(held.begin(), held.end(), &timer));
    }
    --permits;
  }

  // Writes `reply`; true when the connection may carry another request.
  asio::awaitable<bool> write_reply(tcp::socket& socket, const Reply& reply) {
    if (reply.hold_head) co_await pass_gate();
    std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\n", reply.status,
        std::string_view(http::obsolete_reason(static_cast<http::status>(reply.status))));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    // The connection cannot be reused after a cut-off ending, nor when its close is what marks the
    // end of the body.
    bool closing =
        reply.end != Reply::End::complete || reply.framing == Reply::Framing::until_close;
    switch (reply.framing) {
      case Reply::Framing::length: {
        std::size_t total = 0;
        // The length is the sum over the chunks, so pausing between them does not change what the
        // client is told to expect.
        for (const auto& p : reply.chunks) total += p.size();
        head += fmt::format("Content-Length: {}\r\n", total);
        break;
      }
      case Reply::Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case Reply::Framing::until_close:
        break;
    }
    if (closing) head += "Connection: close\r\n";
    head += "\r\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
    if (ec) co_return false;

    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      // The gate comes before the check for an empty chunk, so an empty chunk can still serve as a
      // pause.
      if (reply.hold_before == i) co_await pass_gate();
      const auto& chunk = reply.chunks[i];
      if (chunk.empty()) continue;  // an empty chunk would end a chunked body
      // The size is in hexadecimal and excludes the line breaks: "hello" is sent as 5, CRLF,
      // hello, CRLF, and 26 bytes would be announced as 1a.
      std::string framed = reply.framing == Reply::Framing::chunked
                               ? fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk)
                               : chunk;
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(framed), kTuple);
      if (wec) co_return false;
      // Counts payload without chunk framing or headers, and leaves out a chunk whose write
      // failed.
      update([&] { bytes += chunk.size(); });
    }
    // An index equal to the number of chunks holds the reply after its last chunk but before its
    // ending, for example 2 with two chunks.
    if (reply.hold_before == reply.chunks.size()) co_await pass_gate();
    // Counted before the ending is carried out, so stalled and reset replies are included.
    update([&] { ++replies_written; });

    switch (reply.end) {
      case Reply::End::complete:
      case Reply::End::close:
        if (reply.framing == Reply::Framing::chunked) {
          auto [tec, tn] = co_await asio::async_write(
              socket, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
          if (tec) co_return false;
        }
        if (closing) {
          boost::system::error_code ignored;
          // Closing just the sending side lets the client read what is in flight and then see the
          // end of the stream.
          socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        co_return !closing;
      case Reply::End::stall: {
        // Hold the connection until the client goes away.
        char sink[1024];
        while (true) {
          // Incoming bytes are discarded; the read fails once the client closes, which ends the
          // stall.
          auto [rec, rn] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
          if (rec) break;
        }
        co_return false;
      }
      case Reply::End::reset: {
        boost::system::error_code ignored;
        // A linger time of zero makes close() drop the connection with a reset instead of an
        // orderly end, so it has to be set first.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        co_return false;
      }
    }
    co_return false;
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t id) {
    // Lives across requests because a read may take in bytes of the next one; a buffer made inside
    // the loop would lose them.
    boost::beast::flat_buffer buffer;
    while (true) {
      // A parser handles one message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      // 256 << 20 is 268435456 bytes, which replaces the library's smaller default for request
      // bodies.
      parser.body_limit(256u << 20);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
      if (ec) break;
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        // Fields are copied in order with repeats kept, since the parser is gone after this round.
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      request.connection = id;
      Reply reply = choose(std::move(request));
      if (!co_await write_reply(socket, reply)) break;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    update([&] { ++closed; });
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      std::size_t id = 0;
      // Ids start at 1 and grow in order of acceptance; requests on a reused connection share one.
      update([&] { id = ++accepted; });
      asio::co_spawn(io, session(std::move(socket), id), asio::detached);
    }
  }
};

FakeUpstream::FakeUpstream() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system choose a free port, which is read back after binding so that servers
  // can run side by side.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts; run() would return at once if it found no
  // work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeUpstream::~FakeUpstream() {
  // The accept loop always has work pending, so run() must be stopped before the join. Suspended
  // coroutines are then destroyed with the io_context.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeUpstream::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void FakeUpstream::push(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void FakeUpstream::on_request(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void FakeUpstream::release() {
  // Every held reply looks again: two releases posted back to back would
  // otherwise both wake the first one, which leaves its list only once it
  // runs.
  asio::post(impl_->io, [impl = impl_.get()] {
    // Posting makes this run on the io thread, so permits and held need no lock.
    ++impl->permits;
    // cancel() only queues the completions, so no coroutine edits the list during this loop.
    for (asio::steady_timer* timer : impl->held) timer->cancel();
  });
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can inspect it while new requests arrive.
  return impl_->requests;
}

std::size_t FakeUpstream::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeUpstream::connections_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::uint64_t FakeUpstream::body_bytes_written() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bytes;
}

bool FakeUpstream::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
  return impl_->wait(bound, [&] { return impl_->requests.size() >= count; });
}

bool FakeUpstream::wait_for_closed(std::size_t count, std::chrono::milliseconds bound) const {
  return impl_->wait(bound, [&] { return impl_->closed >= count; });
}

bool FakeUpstream::wait_for_replies_written(std::size_t count,
                                            std::chrono::milliseconds bound) const {
  return impl_->wait(bound, [&] { return impl_->replies_written >= count; });
}

// ---- FullBacklogListener ----------------------------------------------------

FullBacklogListener::FullBacklogListener() {
  // The port stays zero from the initializer, so bind picks one and getsockname writes it back
  // into the address used for the fillers.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("could not listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // With a backlog of 0 one established, never accepted connection fills
  // the queue; later handshakes get no answer. The first filler connects
  // blocking so that it is in the queue before anyone else tries.
  for (int i = 0; i < 3; ++i) {
    // The later sockets are non-blocking because their handshakes may go unanswered, and a
    // blocking connect would stall the constructor.
    int fd = ::socket(AF_INET, SOCK_STREAM | (i == 0 ? 0 : SOCK_NONBLOCK), 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
}

FullBacklogListener::~FullBacklogListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

// The socket is bound but does not listen: the port stays taken, and a connection attempt to it is
// refused at once.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("could not reserve a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace vantrel::testing
