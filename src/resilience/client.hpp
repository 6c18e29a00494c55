#pragma once
// The outbound HTTP client: a cheap shared handle on one connection pool.
//
// Used from C++20 coroutines on any Asio executor:
//
//   auto response = co_await client.send(std::move(request));   // status + headers
//   while (true) {
//     auto chunk = co_await response->next_chunk(idle);         // chunk, end or failure
//     ...
//   }
//
// Transfers run on the client's own thread, never on an Asio worker, unless
// the awaiting coroutine's io_context drives transfers itself
// (`drive_transfers_on`); every completion is posted to the awaiting
// coroutine's executor. On an io_context run by one thread, a plain-HTTP
// request sent directly (no proxy, no fixed resolve entry) to an IP
// address or "localhost" skips libcurl: it runs on that io_context's own
// HTTP/1.1 connections, with the same bytes on the wire and the same
// behaviour here. Redirects are
// never followed (a 3xx reaches the caller), no Accept-Encoding is sent and
// nothing is decoded, TLS peers are verified against the system's CA store,
// and no user agent or other header is added beyond what libcurl needs
// ("Accept: */*" when the caller sends none).
//
// Cancelling a wait through its Asio cancellation slot (for example when it
// loses an `||` race against a timer) or destroying the `Response` ends the
// transfer at once; an unfinished answer's connection is closed.
//
// Precondition for every awaiting coroutine: its executor's execution
// context outlives the wait.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "resilience/http.hpp"
#include "resilience/proxy_choice.hpp"
#include "resilience/settings.hpp"

namespace vantrel::resilience {

namespace detail {
class Engine;
class Transfer;
}  // namespace detail

struct ClientOptions {
  // Time allowed to open a connection (TCP, proxy and TLS); 0 leaves
  // libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  ProxyConfig proxy;
  // How far a streamed body may run ahead of its reader before the
  // transfer is paused (the upstream then waits on TCP flow control).
  std::size_t stream_buffer_bytes = 64 * 1024;
  // Fixed answers for host names, "host:port:address" each, consulted
  // before DNS. Lets tests keep fake host names on loopback; the gateway
  // sets none.
  std::vector<std::string> resolve;
};

// An answer whose head has arrived and whose body is read chunk by chunk.
// Owns its transfer: destroying it stops the transfer. Move-only; one
// reader at a time.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string* header(std::string_view name) const { return find_header(headers_, name); }

  // The body bytes that arrived since the last call, as one chunk (waiting
  // for the next ones when none did; the body's first piece comes alone, so
  // that a relay can pass it on at once), no value at the end, or the failure
  // that ended it (repeated on every later call). With `idle`, a
  // wait that sees no data within it fails as timed out and the transfer
  // ends.
  boost::asio::awaitable<ClientResult<std::optional<std::string>>> next_chunk(
      std::optional<std::chrono::steady_clock::duration> idle = std::nullopt);

  // True when `next_chunk` would complete at once: body bytes are buffered
  // or the transfer has ended.
  bool ready() const;

  // What `next_chunk` would complete with at once, taken without a wait (and
  // so without a trip through the executor's queue); nothing when it would
  // wait.
  std::optional<ClientResult<std::optional<std::string>>> take_ready();

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer,
           std::uint16_t status, Headers headers);

  std::shared_ptr<detail::Engine> engine_;  // keeps the pool's thread alive
  std::shared_ptr<detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  Headers headers_;
};

// A whole answer read by `fetch`.
struct FullResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

class Client {
 public:
  // Fails with the HTTP client's message when the pool cannot be made.
  [[nodiscard]] static Result<Client> create(ClientOptions options);

  // Sends `request` and completes when the answer's status and headers have
  // arrived, whatever the status; `request.deadline` bounds that wait.
  boost::asio::awaitable<ClientResult<Response>> send(Request request) const;

  // Sends `request` and reads the whole body, at most `max_body` bytes
  // (beyond that: too_large); `request.deadline` bounds the whole exchange.
  boost::asio::awaitable<ClientResult<FullResponse>> fetch(Request request,
                                                           std::size_t max_body) const;

 private:
  explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<detail::Engine> engine_;
};

// Makes `io` run the transfers its coroutines send, on its own reactor,
// with one connection pool for every client used there: a request and its
// transfer then never hand over between threads. With `one_thread`,
// plain-HTTP requests to addresses known without DNS also skip libcurl
// (see above). For io_contexts that serve
// latency-bound work on few threads (the gateway's connections). Transfers
// still running when `io` is destroyed end as cancelled. Does nothing when
// already installed. `one_thread`: no more than one thread ever runs `io`
// (then no strand is needed to keep the transfers' work in order).
void drive_transfers_on(boost::asio::io_context& io, bool one_thread = false);

// Validates `settings`, then builds a client that follows no redirects, has
// the configured connect time-out and routes through the configured proxy.
// In mode "system" the proxy variables are read from the environment now,
// so the client keeps the proxy it was built with.
[[nodiscard]] Result<Client> client(const Settings& settings);

}  // namespace vantrel::resilience
