#pragma once
// The answer a gateway handler gives: a status, header fields and a body that
// is either whole or produced chunk by chunk.
//
// The server adds the framing fields itself (content-length or chunked
// transfer, connection); handlers set only their own. A streamed body is
// pulled by the connection's task one chunk at a time, so a slow agent slows
// the producer instead of growing a queue.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "proxy/headers.hpp"

namespace vantrel::proxy {

// A body produced chunk by chunk, owned by the answer that carries it.
//
// Lifetime is the contract: the server calls `next` until it yields the end,
// then destroys the stream; when the agent goes away, the connection fails or
// the gateway is aborted, the stream is destroyed early, possibly while no
// `next` is pending. Whatever must happen when an answer is over (finishing a
// request record, releasing a circuit lease, cancelling an upstream transfer)
// belongs in the destructor of the stream or of what it owns.
//
// `next` runs on the connection's strand and is cancelled (terminal
// cancellation of its awaited operations) when the agent disconnects while it
// waits; it is never called again after a cancellation, an error or the end.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  // The next chunk of the body (never empty), or none at the end. An error
  // cuts the answer off: the connection is closed without finishing the body.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;

  // True when the next call of `next` completes without waiting for more
  // data (false when unsure).
  virtual bool ready() const { return false; }

  // The exact length of the whole body when known in advance; the server
  // then sends content-length instead of chunked framing, and a stream that
  // yields a different length is cut off.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  // The whole body; ignored when `stream` is set.
  std::string body;
  std::unique_ptr<BodyStream> stream;
};

// Status `status`, content-type "application/json" and the compact JSON text
// of `value` (object keys in ascending byte order).
Response json_response(unsigned status, const boost::json::value& value);
// Status `status`, content-type "text/plain; charset=utf-8" and `text`.
Response text_response(unsigned status, std::string text);

// A stream that yields `body` once (when not empty) and then ends; its size is
// known. For wrapping a whole body in a stream that observes its end.
std::unique_ptr<BodyStream> whole_body_stream(std::string body);

}  // namespace vantrel::proxy
