#pragma once
// The debug chat's checks of what the user typed and the request body it
// posts to the gateway. Pure functions; safe on any thread.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vantrel::debug_curl {

struct ChatRequest {
  std::string target;         // the model asked of the gateway: "vantrel/..."
  std::string endpoint;       // "chat/completions", "responses" or "messages"
  boost::json::value prompt;  // the new user turn: a string or an array of parts
  std::optional<std::vector<boost::json::value>> history;  // earlier turns, oldest first
  std::optional<boost::json::value> parameters;            // further body keys
  std::optional<std::string> session_id;
};

inline constexpr std::size_t kMaxPromptBytes = 32'000;
inline constexpr std::size_t kMaxHistoryTurns = 100;
inline constexpr std::size_t kMaxConversationBytes = 24u << 20;  // compact JSON

// The target, the prompt and the endpoint, in that order; what is checked
// before the gateway is asked whether it runs.
[[nodiscard]] Result<void> check_chat_request(const ChatRequest& request);

// The history, the whole conversation and the parameters, then the body:
// `model`, `input` (responses) or `messages` (the others) holding the
// history and the new turn, and every parameter set over it in key order,
// with `max_tokens` and `max_output_tokens` named as the endpoint expects.
// Precondition: `check_chat_request` passed.
[[nodiscard]] Result<boost::json::object> chat_body(const ChatRequest& request);

}  // namespace vantrel::debug_curl
