// Decoding of whole upstream answers into the neutral Completion.
//
// Only outputs, the finish reason and usage are read; the upstream's own id,
// model name, timestamps, reasoning and annotations are dropped. Anything the
// client could not be given faithfully is refused with a message that the
// gateway shows the client in its own error shape.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json.hpp"
#include "protocol/response/completion.hpp"
#include "protocol/response/members.hpp"

namespace vantrel::protocol::response {
namespace {

using detail::at_pointer;
using detail::member;
using detail::non_empty_array;
using detail::or_null;
using detail::string_of;

// A member read as text, else empty; `v` may be absent.
std::string text_of(const bj::value& v, std::string_view key) {
  return std::string(protocol::text(v, key));
}
std::string text_of(const bj::value* v, std::string_view key) {
  return text_of(or_null(v), key);
}

Result<void> decode_chat(const bj::value& body, Completion& completion) {
  const bj::value* choice = at_pointer(&body, "/choices/0");
  if (!choice) return fail("Upstream returned no choices");
  const bj::value* message = member(choice, "message");

  const bj::value* content = member(message, "content");
  if (auto text = string_of(content)) {
    completion.outputs.emplace_back(Output::Text{std::string(*text)});
  } else if (const bj::array* parts = non_empty_array(content)) {
    for (const bj::value& part : *parts) {
      if (string_of(member(part, "type")) != "text")
        return fail("Unsupported upstream output content");
      completion.outputs.emplace_back(Output::Text{text_of(part, "text")});
    }
  }
  if (auto refusal = string_of(member(message, "refusal"))) {
    completion.outputs.emplace_back(Output::Text{std::string(*refusal)});
  }
  if (const bj::array* calls = non_empty_array(member(message, "tool_calls"))) {
    for (const bj::value& call : *calls) {
      const bj::value* function = member(call, "function");
      completion.outputs.emplace_back(Output::ToolCall{
          text_of(call, "id"), text_of(function, "name"), text_of(function, "arguments")});
    }
  }
  // Kept as written: renderers tell only "length" and "content_filter" apart.
  completion.finish = text_of(choice, "finish_reason");
  return {};
}

Result<void> decode_message_item(const bj::value& item, Completion& completion) {
  const bj::array* parts = non_empty_array(member(item, "content"));
  if (!parts) return {};
  for (const bj::value& part : *parts) {
    const std::optional<std::string_view> type = string_of(member(part, "type"));
    if (type == "output_text") {
      completion.outputs.emplace_back(Output::Text{text_of(part, "text")});
    } else if (type == "refusal") {
      completion.outputs.emplace_back(Output::Text{text_of(part, "refusal")});
    } else {
      return failf("Unsupported upstream content: {}", type.value_or(""));
    }
  }
  return {};
}

Result<void> decode_responses(const bj::value& body, Completion& completion) {
  const std::optional<std::string_view> status = string_of(member(body, "status"));
  if (status == "failed") return fail("Upstream response failed");

  if (const bj::array* items = non_empty_array(member(body, "output"))) {
    for (const bj::value& item : *items) {
      const std::optional<std::string_view> type = string_of(member(item, "type"));
      if (!type) return fail("Unsupported upstream output: ");
      if (*type == "message") {
        VANTREL_TRY_VOID(decode_message_item(item, completion));
      } else if (*type == "function_call") {
        // The item's own "id" names the item, not the call: "call_id" is
        // what the client must answer with.
        completion.outputs.emplace_back(Output::ToolCall{
            text_of(item, "call_id"), text_of(item, "name"), text_of(item, "arguments")});
      } else if (*type != "reasoning") {
        return failf("Unsupported upstream output: {}", *type);
      }
    }
  }

  if (status == "incomplete") {
    completion.finish =
        string_of(at_pointer(&body, "/incomplete_details/reason")) == "content_filter"
            ? "content_filter"
            : "length";
  }
  return {};
}

Result<void> decode_messages(const bj::value& body, Completion& completion) {
  if (const bj::array* blocks = non_empty_array(member(body, "content"))) {
    for (const bj::value& block : *blocks) {
      const std::optional<std::string_view> type = string_of(member(block, "type"));
      if (!type) return fail("Unsupported upstream content: ");
      if (*type == "text") {
        completion.outputs.emplace_back(Output::Text{text_of(block, "text")});
      } else if (*type == "tool_use") {
        const bj::value* input = member(block, "input");
        completion.outputs.emplace_back(Output::ToolCall{
            text_of(block, "id"), text_of(block, "name"), input ? json::write(*input) : "null"});
      } else if (*type != "thinking" && *type != "redacted_thinking") {
        return failf("Unsupported upstream content: {}", *type);
      }
    }
  }

  const std::optional<std::string_view> stop = string_of(member(body, "stop_reason"));
  if (stop == "refusal") {
    completion.finish = "content_filter";
  } else if (stop == "max_tokens") {
    completion.finish = "length";
  }
  return {};
}

}  // namespace

Result<Completion> decode_response(const bj::value& body, Protocol upstream, std::string model) {
  // An error object wins over whatever else the body holds, valid choices
  // included: the upstream has said that the answer is not to be trusted.
  if (const bj::value* error = member(body, "error"); error && !error->is_null()) {
    return failf("Upstream returned an error: {}", json::write(*error));
  }

  Completion completion = Completion::create(std::move(model));
  if (const bj::value* usage = member(body, "usage")) completion.usage.read(*usage, upstream);

  switch (upstream) {
    case Protocol::ChatCompletions:
      VANTREL_TRY_VOID(decode_chat(body, completion));
      break;
    case Protocol::Responses:
      VANTREL_TRY_VOID(decode_responses(body, completion));
      break;
    case Protocol::Messages:
      VANTREL_TRY_VOID(decode_messages(body, completion));
      break;
  }

  VANTREL_TRY_VOID(validate_tools(completion));
  return completion;
}

}  // namespace vantrel::protocol::response
