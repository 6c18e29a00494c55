/*
 * Turns what the user typed for one debug chat turn into the JSON body posted to the gateway, or
 * into a failure sentence. The work is split in two: the first check needs nothing but the
 * request, and the builder relies on it having passed, since it copies the prompt and target
 * without looking at them again. The builder validates and measures the conversation before moving
 * it into the body, then lays the parameters over the result.
 */
#include "debug_curl/chat_body.hpp"

#include <algorithm>
#include <boost/json/array.hpp>

#include "common/json.hpp"
#include "config/text.hpp"

namespace vantrel::debug_curl {
namespace bj = boost::json;

namespace {

// Extra members of a turn are ignored, and empty content passes as long as it is a string or an
// array.
bool valid_turn(const bj::value& turn) {
  const auto* object = turn.if_object();
  if (!object) return false;
  auto role = json::find_string(*object, "role");
  if (!role || (*role != "user" && *role != "assistant")) return false;
  const bj::value* content = json::find(*object, "content");
  return content && (content->is_string() || content->is_array());
}

}  // namespace

Result<void> check_chat_request(const ChatRequest& request) {
  bool prompt_ok = false;
  if (const auto* text = request.prompt.if_string()) {
    // The limit counts bytes before trimming, so padding counts towards it; a prompt of whitespace
    // alone is refused.
    prompt_ok = text->size() <= kMaxPromptBytes && !config::trim(std::string_view(*text)).empty();
  } else if (const auto* parts = request.prompt.if_array()) {
    prompt_ok = !parts->empty();
  }
  if (request.target.size() < 8 || !request.target.starts_with("vantrel/") || !prompt_ok) {
    return fail("Select a target and enter a prompt (maximum 32,000 bytes)");
  }
  const auto& e = request.endpoint;
  if (e != "messages" && e != "responses" && e != "chat/completions")
    return fail("Invalid API format");
  return {};
}

Result<bj::object> chat_body(const ChatRequest& request) {
  bj::array conversation;
  if (request.history) {
    if (request.history->size() > kMaxHistoryTurns ||
        !std::all_of(request.history->begin(), request.history->end(), valid_turn)) {
      return fail("Invalid debug conversation");
    }
    conversation = bj::array(request.history->begin(), request.history->end());
    // The history is measured without the new turn first, so a history too large by itself gets a
    // different message from one that only the new prompt pushes over the limit.
    if (json::write(conversation).size() > kMaxConversationBytes)
      return fail("Invalid debug conversation");
  }

  bj::object turn;
  turn["content"] = request.prompt;
  turn["role"] = "user";
  conversation.emplace_back(std::move(turn));
  if (json::write(conversation).size() > kMaxConversationBytes)
    return fail("Debug conversation exceeds 24 MB");

  const bool responses = request.endpoint == "responses";
  bj::object body;
  body["model"] = request.target;
  body[responses ? "input" : "messages"] = std::move(conversation);

  if (request.parameters) {
    const auto* parameters = request.parameters->if_object();
    if (!parameters) return fail("Parameters must be an object");
    // Ascending key order decides which of two keys that end up under one
    // name wins: `max_tokens` comes last.
    std::vector<const bj::key_value_pair*> members;
    for (const auto& member : *parameters) members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    // For chat/completions, {"max_tokens":9,"max_output_tokens":5} is visited as
    // max_output_tokens, then max_tokens: the first sets max_tokens to 5, the second overwrites it
    // with 9. A parameter named like a key set above replaces that value too.
    for (const auto* member : members) {
      std::string_view key = member->key();
      if (responses && key == "max_tokens") key = "max_output_tokens";
      if (!responses && key == "max_output_tokens") key = "max_tokens";
      body[key] = member->value();
    }
  }

  // The id is only checked here and does not enter the body. The explicit length 3 keeps the NUL
  // in the searched set; a view built from the bare literal would stop before it.
  if (request.session_id &&
      request.session_id->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail("Invalid session id: line breaks and NUL bytes are not allowed");
  }
  return body;
}

}  // namespace vantrel::debug_curl
