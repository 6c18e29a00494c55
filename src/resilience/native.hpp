#pragma once
// Plain-HTTP exchanges run straight on an io_context's reactor, without
// libcurl: for the gateway's workers (one thread each) talking to upstreams
// on loopback or literal addresses (local model servers), where libcurl's
// machinery costs more than the exchange itself.
//
// Only requests that libcurl would send directly over plain HTTP to an
// address known without DNS qualify (`wire_request`); everything else stays
// on libcurl. On the wire they look as libcurl's would. The consumer side is
// the same `Transfer` either way. Internal to the module.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "resilience/engine.hpp"

namespace vantrel::resilience::detail {

// What a native exchange sends and where.
struct WireRequest {
  std::string host;  // the URL's host as written ("127.0.0.1", "[::1]", "localhost")
  std::uint16_t port = 80;
  std::string head;             // request line and header lines, blank line included
  bool send_body = false;       // the request body follows the head
  bool no_body_answer = false;  // a HEAD request: the answer has no body
  std::chrono::milliseconds connect_timeout{0};
};

// The request as it goes out natively, or none when it must go through
// libcurl: not plain http, a host name needing DNS, credentials in the URL,
// a proxy, a fixed resolve entry for the host, or a URL libcurl would
// rewrite. Precondition: the method and headers are valid.
std::optional<WireRequest> wire_request(const Request& request, const EngineOptions& options);

// The native connections of one io_context run by one thread: the exchanges
// in flight and the idle keep-alive connections, by host and port. Used on
// that thread only; owned by the io_context's `Driver`.
class NativeTransport {
 public:
  explicit NativeTransport(boost::asio::io_context& io);
  ~NativeTransport();
  NativeTransport(const NativeTransport&) = delete;
  NativeTransport& operator=(const NativeTransport&) = delete;

  void apply(Mailbox::Op op, const std::shared_ptr<Transfer>& transfer);
  // Ends the exchanges whose deadline passed; returns the next deadline.
  std::optional<SteadyClock::time_point> expire_deadlines();
  bool empty() const;
  // Ends every exchange with `message` (cancelled) and closes every connection.
  void close(const std::string& message);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::resilience::detail
