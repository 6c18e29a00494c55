// The upstream side of the bridge: what each upstream protocol's frames mean
// for the answer. Reasoning content of every protocol is dropped here; a
// converted stream never carries it.

#include <fmt/format.h>

#include "common/json.hpp"
#include "protocol/stream/bridge.hpp"
#include "protocol/stream/members.hpp"

namespace vantrel::protocol::stream {

using detail::compact;
using detail::member;
using detail::string_of;
using detail::text_of;
using detail::unsigned_of;
using response::Output;

namespace {
const bj::value kNull;
}  // namespace

Result<std::string> Bridge::read_chat(const bj::value& chunk) {
  if (const bj::value* usage = member(chunk, "usage"))
    completion.usage.read(*usage, Protocol::ChatCompletions);

  const bj::value* choices_value = member(chunk, "choices");
  const bj::array* choices = choices_value ? choices_value->if_array() : nullptr;
  if (!choices || choices->empty()) return std::string();

  std::string out;
  for (const bj::value& choice : *choices) {
    if (auto index = unsigned_of(member(choice, "index")); index && *index != 0) {
      return fail("Multiple upstream choices cannot be converted");
    }
    const bj::value* delta = member(choice, "delta");
    if (auto content = string_of(member(delta, "content")))
      out += VANTREL_TRY(text("text", *content));
    // A refusal reaches the client as ordinary text.
    if (auto refusal = string_of(member(delta, "refusal")))
      out += VANTREL_TRY(text("text", *refusal));
    if (const bj::value* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
      for (const bj::value& call : calls->get_array()) {
        const std::string key =
            fmt::format("tool:{}", unsigned_of(member(call, "index")).value_or(0));
        const bj::value* function = member(call, "function");
        out += VANTREL_TRY(tool(key, text_of(member(call, "id")), text_of(member(function, "name")),
                                text_of(member(function, "arguments"))));
      }
    }
    // A later chunk's finish reason replaces an earlier one.
    if (auto reason = string_of(member(choice, "finish_reason"))) {
      completion.finish = std::string(*reason);
      completion_seen = true;
    }
  }
  return out;
}

Result<std::string> Bridge::read_responses(const bj::value& event) {
  const std::string_view type = text_of(member(event, "type"));
  const std::string item_key = "item:" + compact(member(event, "output_index"));

  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    const std::string key = item_key + ":" + compact(member(event, "content_index"));
    return text(key, text_of(member(event, "delta")));
  }
  if (type == "response.output_item.added") {
    const bj::value* item = member(event, "item");
    const std::string_view item_type = text_of(member(item, "type"));
    if (item_type == "function_call") {
      return tool(item_key, text_of(member(item, "call_id")), text_of(member(item, "name")),
                  text_of(member(item, "arguments")));
    }
    // A message's text output is created by its first text delta.
    if (item_type == "message" || item_type == "reasoning") return std::string();
    return failf("Unsupported upstream output item: {}", item_type);
  }
  if (type == "response.function_call_arguments.delta") {
    return tool(item_key, "", "", text_of(member(event, "delta")));
  }
  if (type == "response.completed" || type == "response.incomplete")
    return read_responses_completion(event);
  if (type == "response.created" || type == "response.in_progress" ||
      type == "response.output_item.done" || type == "response.output_text.done" ||
      type == "response.content_part.added" || type == "response.content_part.done" ||
      type == "response.refusal.done" || type == "response.function_call_arguments.done" ||
      type.starts_with("response.reasoning")) {
    return std::string();
  }
  if (type == "error" || type == "response.failed") return fail("Upstream Responses stream failed");
  return failf("Unsupported upstream stream event: {}", type);
}

Result<std::string> Bridge::read_responses_completion(const bj::value& event) {
  const bj::value* body = member(event, "response");
  const response::Completion decoded = VANTREL_TRY(
      response::decode_response(body ? *body : kNull, Protocol::Responses, completion.model));

  std::string out;
  // An upstream that streamed no deltas still has its answer delivered: the
  // final response's outputs are replayed as if they had been streamed.
  if (completion.outputs.empty()) {
    for (std::size_t k = 0; k < decoded.outputs.size(); ++k) {
      const std::string key = fmt::format("final:{}", k);
      const Output& output = decoded.outputs[k];
      if (const Output::Text* t = output.text()) {
        out += VANTREL_TRY(text(key, t->text));
      } else if (const Output::ToolCall* call = output.tool_call()) {
        out += VANTREL_TRY(tool(key, call->id, call->name, call->arguments));
      }
    }
  }
  completion.usage = decoded.usage;
  completion.finish = decoded.finish;
  completion_seen = true;
  out += VANTREL_TRY(finish());
  return out;
}

Result<std::string> Bridge::read_messages(const bj::value& event) {
  const std::string_view type = text_of(member(event, "type"));
  const std::string block_key = "block:" + compact(member(event, "index"));

  if (type == "ping") return std::string();
  if (type == "message_start") {
    if (const bj::value* usage = member(member(event, "message"), "usage")) {
      completion.usage.read(*usage, Protocol::Messages);
    }
    return std::string();
  }
  if (type == "message_delta") {
    if (const bj::value* usage = member(event, "usage"))
      completion.usage.read(*usage, Protocol::Messages);
    if (auto reason = string_of(member(member(event, "delta"), "stop_reason"))) {
      completion.finish = *reason == "refusal"      ? "content_filter"
                          : *reason == "max_tokens" ? "length"
                                                    : "stop";
      completion_seen = true;
    }
    return std::string();
  }
  if (type == "message_stop") return finish();
  if (type == "content_block_start") {
    const bj::value* block = member(event, "content_block");
    const std::string_view block_type = text_of(member(block, "type"));
    if (block_type == "text") return text(block_key, text_of(member(block, "text")));
    if (block_type == "tool_use") {
      std::string arguments;
      const bj::value* input = member(block, "input");
      if (input && input->is_object() && !input->get_object().empty())
        arguments = json::write(*input);
      return tool(block_key, text_of(member(block, "id")), text_of(member(block, "name")),
                  arguments);
    }
    if (block_type == "thinking" || block_type == "redacted_thinking") return std::string();
    return failf("Unsupported upstream stream block: {}", block_type);
  }
  if (type == "content_block_delta") {
    const bj::value* delta = member(event, "delta");
    const std::string_view delta_type = text_of(member(delta, "type"));
    if (delta_type == "text_delta") return text(block_key, text_of(member(delta, "text")));
    if (delta_type == "input_json_delta")
      return tool(block_key, "", "", text_of(member(delta, "partial_json")));
    if (delta_type == "thinking_delta" || delta_type == "signature_delta") return std::string();
    return failf("Unsupported upstream stream delta: {}", delta_type);
  }
  if (type == "content_block_stop") {
    // A tool call without input deltas still owes its client one JSON value.
    auto known = indexes.find(block_key);
    if (known != indexes.end()) {
      const Output::ToolCall* call = completion.outputs[known->second].tool_call();
      if (call && call->arguments.empty()) return tool(block_key, "", "", "{}");
    }
    return std::string();
  }
  return failf("Unsupported upstream stream event: {}", type);
}

}  // namespace vantrel::protocol::stream
