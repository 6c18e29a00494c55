#include "protocol/request/encode_messages.hpp"

#include <boost/json/object.hpp>

#include "common/json.hpp"

namespace vantrel::protocol::request {

namespace {

constexpr std::string_view kPdfPrefix = "data:application/pdf;base64,";

bj::string_view sv(std::string_view s) {
  return bj::string_view(s.data(), s.size());
}

// "developer" is a system prompt under another name; every other role but
// the three ordinary ones is refused before anything of the message is written.
Result<std::string_view> admit_role(std::string_view role) {
  if (role == "developer") return std::string_view("system");
  if (role == "system" || role == "user" || role == "assistant") return role;
  return failf("Unsupported role: {}", role);
}

std::string tool_error_text(std::string text) {
  return "Tool error: " + text;
}

Result<bj::array> render(const std::vector<const Part*>& parts, Protocol target,
                         std::string_view role) {
  bj::array blocks;
  blocks.reserve(parts.size());
  for (const Part* part : parts) blocks.push_back(VANTREL_TRY(content(*part, target, role)));
  return blocks;
}

Result<bj::array> render(const std::vector<Part>& parts, Protocol target, std::string_view role) {
  bj::array blocks;
  blocks.reserve(parts.size());
  for (const Part& part : parts) blocks.push_back(VANTREL_TRY(content(part, target, role)));
  return blocks;
}

// Writes the pending ordinary parts as one message of `role` and empties the list.
Result<void> flush(std::vector<const Part*>& pending, Protocol target, std::string_view role,
                   bj::array& conversation) {
  if (pending.empty()) return {};
  bj::array blocks = VANTREL_TRY(render(pending, target, role));
  conversation.push_back(bj::object{{"role", sv(role)}, {"content", std::move(blocks)}});
  pending.clear();
  return {};
}

Result<void> encode_for_messages(const Message& message, std::string_view role,
                                 EncodedMessages& out) {
  if (role == "system") {
    for (const Part& part : message.parts) {
      out.system.push_back(VANTREL_TRY(content(part, Protocol::Messages, "system")));
    }
    return {};
  }
  if (message.parts.empty()) return {};
  bj::array blocks;
  blocks.reserve(message.parts.size());
  for (const Part& part : message.parts) {
    if (const auto* call = std::get_if<Part::ToolCall>(&part.kind)) {
      bj::value input = VANTREL_TRY(json::parse(call->arguments));
      blocks.push_back(bj::object{{"type", "tool_use"},
                                  {"id", sv(call->id)},
                                  {"name", sv(call->name)},
                                  {"input", std::move(input)}});
    } else if (const auto* result = std::get_if<Part::ToolResult>(&part.kind)) {
      bj::array inner = VANTREL_TRY(render(result->content, Protocol::Messages, "user"));
      blocks.push_back(bj::object{{"type", "tool_result"},
                                  {"tool_use_id", sv(result->id)},
                                  {"content", std::move(inner)},
                                  {"is_error", result->is_error}});
    } else {
      blocks.push_back(VANTREL_TRY(content(part, Protocol::Messages, role)));
    }
  }
  // The messages protocol wants turns of one role together: a tool result
  // and the user's next text, or a text and the calls that follow it.
  if (!out.conversation.empty() && text(out.conversation.back(), "role") == role) {
    // Every entry of the conversation was written above as {"role", "content": array}.
    bj::array& merged = out.conversation.back().get_object()["content"].get_array();
    for (bj::value& block : blocks) merged.push_back(std::move(block));
    return {};
  }
  out.conversation.push_back(bj::object{{"role", sv(role)}, {"content", std::move(blocks)}});
  return {};
}

Result<void> encode_for_chat(const Message& message, std::string_view role, EncodedMessages& out) {
  std::vector<const Part*> pending;
  bj::array tool_calls;
  for (const Part& part : message.parts) {
    if (const auto* call = std::get_if<Part::ToolCall>(&part.kind)) {
      tool_calls.push_back(bj::object{
          {"id", sv(call->id)},
          {"type", "function"},
          {"function", bj::object{{"name", sv(call->name)}, {"arguments", sv(call->arguments)}}}});
    } else if (const auto* result = std::get_if<Part::ToolResult>(&part.kind)) {
      VANTREL_TRY_VOID(flush(pending, Protocol::ChatCompletions, role, out.conversation));
      std::string output = VANTREL_TRY(plain(result->content));
      if (result->is_error) output = tool_error_text(std::move(output));
      out.conversation.push_back(
          bj::object{{"role", "tool"}, {"tool_call_id", sv(result->id)}, {"content", sv(output)}});
    } else {
      pending.push_back(&part);
    }
  }
  if (tool_calls.empty()) return flush(pending, Protocol::ChatCompletions, role, out.conversation);
  // Tool calls belong to an assistant turn whatever role carried them, with
  // the ordinary parts of the same message as its content.
  bj::value assistant_content = nullptr;
  if (!pending.empty())
    assistant_content = VANTREL_TRY(render(pending, Protocol::ChatCompletions, role));
  // Parallel calls read from a responses body arrive as one message per call.
  // Chat upstreams require every call of a turn in one assistant message,
  // answered by the tool messages that follow it, so calls with no content of
  // their own join the assistant message of the calls just before them.
  if (pending.empty() && !out.conversation.empty()) {
    bj::object* last = out.conversation.back().if_object();
    bj::value* role_value = last ? last->if_contains("role") : nullptr;
    bj::value* previous_calls = last ? last->if_contains("tool_calls") : nullptr;
    if (role_value && role_value->is_string() && role_value->get_string() == "assistant" &&
        previous_calls && previous_calls->is_array()) {
      for (bj::value& call : tool_calls) previous_calls->get_array().push_back(std::move(call));
      return {};
    }
  }
  out.conversation.push_back(bj::object{{"role", "assistant"},
                                        {"content", std::move(assistant_content)},
                                        {"tool_calls", std::move(tool_calls)}});
  return {};
}

Result<void> encode_for_responses(const Message& message, std::string_view role,
                                  EncodedMessages& out) {
  std::vector<const Part*> pending;
  for (const Part& part : message.parts) {
    if (const auto* call = std::get_if<Part::ToolCall>(&part.kind)) {
      VANTREL_TRY_VOID(flush(pending, Protocol::Responses, role, out.conversation));
      out.conversation.push_back(bj::object{{"type", "function_call"},
                                            {"call_id", sv(call->id)},
                                            {"name", sv(call->name)},
                                            {"arguments", sv(call->arguments)}});
    } else if (const auto* result = std::get_if<Part::ToolResult>(&part.kind)) {
      VANTREL_TRY_VOID(flush(pending, Protocol::Responses, role, out.conversation));
      bj::value output;
      if (result->is_error) {
        output = sv(tool_error_text(VANTREL_TRY(plain(result->content))));
      } else {
        output = VANTREL_TRY(render(result->content, Protocol::Responses, "user"));
      }
      out.conversation.push_back(bj::object{{"type", "function_call_output"},
                                            {"call_id", sv(result->id)},
                                            {"output", std::move(output)}});
    } else {
      pending.push_back(&part);
    }
  }
  return flush(pending, Protocol::Responses, role, out.conversation);
}

Result<bj::value> file_content(const Part::File& file, Protocol target) {
  switch (target) {
    case Protocol::ChatCompletions:
      return bj::object{
          {"type", "file"},
          {"file", bj::object{{"filename", sv(file.filename)}, {"file_data", sv(file.data)}}}};
    case Protocol::Responses:
      return bj::object{
          {"type", "input_file"}, {"filename", sv(file.filename)}, {"file_data", sv(file.data)}};
    case Protocol::Messages:
      break;
  }
  std::string_view data = file.data;
  if (!data.starts_with(kPdfPrefix)) return unsupported_feature("invalid PDF data");
  data.remove_prefix(kPdfPrefix.size());
  return bj::object{
      {"type", "document"},
      {"title", sv(file.filename)},
      {"source",
       bj::object{{"type", "base64"}, {"media_type", "application/pdf"}, {"data", sv(data)}}}};
}

}  // namespace

Result<bj::value> image_content(std::string_view url, Protocol target) {
  switch (target) {
    case Protocol::ChatCompletions:
      return bj::object{{"type", "image_url"}, {"image_url", bj::object{{"url", sv(url)}}}};
    case Protocol::Responses:
      return bj::object{{"type", "input_image"}, {"image_url", sv(url)}};
    case Protocol::Messages:
      break;
  }
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (!url.starts_with(kData)) {
    return bj::object{{"type", "image"}, {"source", bj::object{{"type", "url"}, {"url", sv(url)}}}};
  }
  std::string_view rest = url.substr(kData.size());
  auto marker = rest.find(kBase64);
  if (marker == std::string_view::npos) return unsupported_feature("non-base64 data URLs");
  return bj::object{{"type", "image"},
                    {"source", bj::object{{"type", "base64"},
                                          {"media_type", sv(rest.substr(0, marker))},
                                          {"data", sv(rest.substr(marker + kBase64.size()))}}}};
}

Result<bj::value> content(const Part& part, Protocol target, std::string_view role) {
  if (const auto* t = std::get_if<Part::Text>(&part.kind)) {
    const char* type = "text";
    if (target == Protocol::Responses) type = role == "assistant" ? "output_text" : "input_text";
    return bj::object{{"type", type}, {"text", sv(t->text)}};
  }
  if (const auto* image = std::get_if<Part::Image>(&part.kind))
    return image_content(image->url, target);
  if (const auto* file = std::get_if<Part::File>(&part.kind)) return file_content(*file, target);
  return unsupported_feature("nested tool calls");
}

Result<std::string> plain(const std::vector<Part>& parts) {
  std::string joined;
  bool first = true;
  for (const Part& part : parts) {
    const auto* t = std::get_if<Part::Text>(&part.kind);
    if (!t) return unsupported_feature("non-text tool results for this upstream");
    if (!first) joined += '\n';
    first = false;
    joined += t->text;
  }
  return joined;
}

Result<EncodedMessages> encode_messages(const std::vector<Message>& messages, Protocol target) {
  EncodedMessages out;
  out.conversation.reserve(messages.size());
  for (const Message& message : messages) {
    std::string_view role = VANTREL_TRY(admit_role(message.role));
    switch (target) {
      case Protocol::Messages:
        VANTREL_TRY_VOID(encode_for_messages(message, role, out));
        break;
      case Protocol::ChatCompletions:
        VANTREL_TRY_VOID(encode_for_chat(message, role, out));
        break;
      case Protocol::Responses:
        VANTREL_TRY_VOID(encode_for_responses(message, role, out));
        break;
    }
  }
  return out;
}

}  // namespace vantrel::protocol::request
