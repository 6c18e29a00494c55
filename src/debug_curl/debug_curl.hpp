#pragma once
// The debug HTTP request: one request written by the user (endpoint, header
// fields, JSON body) replayed against the running local gateway, its raw
// answer returned, and its stop on demand by the caller's id.
//
// `debug_curl` runs as a task on the shared run time; `cancel_debug_curl`
// is synchronous and may be called from any thread. They meet in the
// process-wide registry of cancellations.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/request_log.hpp"
#include "debug_curl/answer.hpp"

namespace vantrel::debug_curl {

// Request header fields in the caller's order; names in any letter case.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct CurlRequest {
  // The caller's name for the run; the key under which it can be stopped.
  std::string id;
  std::string endpoint;  // "chat/completions", "responses" or "messages"
  boost::json::value body;
  HeaderFields headers;
};

struct CurlResult {
  std::string body;  // as UTF-8, invalid sequences replaced by U+FFFD
  std::uint64_t elapsed_ms = 0;
  std::map<std::string, std::string> headers;  // lower-case names, plain-text values or ""
  std::uint16_t status = 0;
  std::optional<config::RequestLog> telemetry;
};

void write_value(json::Out& out, const CurlResult& value);

// Bounds of one run.
inline constexpr std::size_t kMaxCurlRequestBytes = 24u << 20;  // compact JSON of the body
inline constexpr std::size_t kMaxCurlResponseBytes = 4u << 20;

// Sends the request to "http://127.0.0.1:{port}/v1/{endpoint}" of the
// stored gateway port, directly (never through a proxy), within 90 seconds
// in all, and returns whatever status came back. Progress: {"started":true}
// once registered, {"headers":{...},"status":n} when the head arrives, and
// {"bytes":[...]} per accepted body chunk. The record of the request is
// looked up on `blocking`. Fails with one message; "Request stopped" when
// `cancel_debug_curl` stopped it.
boost::asio::awaitable<Result<CurlResult>> debug_curl(Gateway gateway, CurlRequest request,
                                                      Progress progress,
                                                      boost::asio::any_io_executor blocking);

// Stops the run registered under `id`: its transfer ends at once and it
// fails with "Request stopped". An id that is not running is ignored.
void cancel_debug_curl(std::string_view id);

}  // namespace vantrel::debug_curl
