#pragma once
// The debug chat: one conversation turn sent to the running local gateway as
// any of its clients would send it, and everything learned from the answer
// (raw and rebuilt body, status, reported model and routing source, the
// posted body, elapsed time, and the request-log record of the request).
//
// Runs as a task on the shared run time; each call stands alone and cannot
// be stopped from outside: it ends with its result, a failure or its
// 90-second budget.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/request_log.hpp"
#include "debug_curl/answer.hpp"
#include "debug_curl/chat_body.hpp"

namespace vantrel::debug_curl {

struct ChatResult {
  std::string body;  // as UTF-8, invalid sequences replaced by U+FFFD
  std::uint64_t elapsed_ms = 0;
  std::string model;                              // "x-vantrel-model" as plain text, else ""
  std::optional<boost::json::value> parsed_body;  // an event stream rebuilt as one answer
  boost::json::value request_body;                // as posted
  std::string source;                             // "x-vantrel-route-source" as plain text, else ""
  std::uint16_t status = 0;
  std::optional<config::RequestLog> telemetry;
};

void write_value(json::Out& out, const ChatResult& value);

inline constexpr std::size_t kMaxChatResponseBytes = 1u << 20;

// Posts the turn to "http://127.0.0.1:{port}/v1/{endpoint}" of the stored
// gateway port, directly (never through a proxy), and reads the answer
// whatever its status. While an event stream arrives, each chunk's progress
// events ({"reasoning":bool,"text":"..."}) go to `progress`. The record of
// the request is looked up on `blocking`. Fails with one message.
boost::asio::awaitable<Result<ChatResult>> debug_request(Gateway gateway, ChatRequest request,
                                                         Progress progress,
                                                         boost::asio::any_io_executor blocking);

}  // namespace vantrel::debug_curl
