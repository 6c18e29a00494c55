// Gemini generate-content request -> chat-completions request body.

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "gemini_bridge/gemini_bridge.hpp"

namespace vantrel::gemini_bridge {
namespace {

const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v) return nullptr;
  const bj::object* object = v->if_object();
  return object ? json::find(*object, key) : nullptr;
}

const bj::value* member(const bj::value& v, std::string_view key) {
  return member(&v, key);
}

const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(bj::string_view(pointer.data(), pointer.size()), ec);
}

std::optional<std::string_view> string_of(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string().data(), v->get_string().size());
}

// Function responses carry no id in most Gemini clients; they answer the
// oldest open call of the same name. Lives for one request only.
using PendingCalls = std::map<std::string, std::deque<std::string>, std::less<>>;

// One content's parts, split into what becomes the content's own message and
// the tool messages that must precede it.
struct ContentParts {
  bj::array blocks;
  bj::array tool_calls;
  bj::array tool_messages;
};

Result<void> read_part(const bj::value& part, std::size_t content_index, std::size_t part_index,
                       PendingCalls& pending, ContentParts& out) {
  if (const bj::value* text = member(part, "text")) {
    out.blocks.push_back(bj::object{{"type", "text"}, {"text", *text}});
    return {};
  }
  if (const bj::value* call = member(part, "functionCall")) {
    const std::optional<std::string_view> name = string_of(member(call, "name"));
    if (!name) return fail("Invalid function call");
    std::string id;
    if (auto own = string_of(member(call, "id"))) {
      id = *own;
    } else {
      id = fmt::format("call_{}_{}", content_index, part_index);
    }
    pending[std::string(*name)].push_back(id);
    const bj::value* args = member(call, "args");
    out.tool_calls.push_back(bj::object{
        {"id", id},
        {"type", "function"},
        {"function", bj::object{{"name", *name}, {"arguments", args ? json::write(*args) : "{}"}}},
    });
    return {};
  }
  if (const bj::value* response = member(part, "functionResponse")) {
    const std::optional<std::string_view> name = string_of(member(response, "name"));
    if (!name) return fail("Invalid function response");
    // The oldest open call is consumed even when the response names its own
    // id, so that later id-less responses still pair up in order.
    std::optional<std::string> queued;
    if (auto open = pending.find(*name); open != pending.end() && !open->second.empty()) {
      queued = std::move(open->second.front());
      open->second.pop_front();
    }
    std::string id;
    if (auto own = string_of(member(response, "id"))) {
      id = *own;
    } else if (queued) {
      id = std::move(*queued);
    } else {
      return fail("Unmatched function response");
    }
    const bj::value* result = member(response, "response");
    out.tool_messages.push_back(bj::object{
        {"role", "tool"},
        {"tool_call_id", id},
        {"content", result ? json::write(*result) : "null"},
    });
    return {};
  }
  if (const bj::value* inline_data = member(part, "inlineData")) {
    const std::optional<std::string_view> mime = string_of(member(inline_data, "mimeType"));
    if (!mime || !mime->starts_with("image/"))
      return fail("Only inline images are supported by this bridge");
    const std::string_view data = string_of(member(inline_data, "data")).value_or("");
    out.blocks.push_back(bj::object{
        {"type", "image_url"},
        {"image_url", bj::object{{"url", fmt::format("data:{};base64,{}", *mime, data)}}},
    });
    return {};
  }
  return fail("Unsupported Gemini content part");
}

Result<bj::array> read_messages(const bj::value& body) {
  bj::array messages;
  if (const bj::value* system = at_pointer(body, "/systemInstruction/parts");
      system && system->is_array()) {
    std::string text;
    bool first = true;
    for (const bj::value& part : system->get_array()) {
      auto line = string_of(member(part, "text"));
      if (!line) continue;
      if (!first) text += '\n';
      first = false;
      text += *line;
    }
    messages.push_back(bj::object{{"role", "system"}, {"content", text}});
  }

  const bj::value* contents = member(body, "contents");
  if (!contents || !contents->is_array()) return fail("Missing Gemini contents");
  PendingCalls pending;
  const bj::array& list = contents->get_array();
  for (std::size_t ci = 0; ci < list.size(); ++ci) {
    const bj::value& content = list[ci];
    const char* role = string_of(member(content, "role")) == "model" ? "assistant" : "user";
    const bj::value* parts = member(content, "parts");
    if (!parts || !parts->is_array()) return fail("Missing Gemini parts");

    ContentParts read;
    const bj::array& part_list = parts->get_array();
    for (std::size_t pi = 0; pi < part_list.size(); ++pi) {
      VANTREL_TRY_VOID(read_part(part_list[pi], ci, pi, pending, read));
    }
    for (bj::value& tool_message : read.tool_messages) messages.push_back(std::move(tool_message));
    if (read.blocks.empty() && read.tool_calls.empty()) continue;
    bj::object message{{"role", role}, {"content", std::move(read.blocks)}};
    if (!read.tool_calls.empty()) message["tool_calls"] = std::move(read.tool_calls);
    messages.push_back(std::move(message));
  }
  return messages;
}

Result<bj::array> read_tools(const bj::value& tools) {
  bj::array out;
  for (const bj::value& tool : tools.get_array()) {
    const bj::value* declarations = member(tool, "functionDeclarations");
    if (!declarations || !declarations->is_array()) {
      return fail("Only Gemini function declaration tools are supported");
    }
    for (const bj::value& declaration : declarations->get_array()) {
      bj::value function = declaration;
      if (bj::object* object = function.if_object()) {
        if (auto schema = object->find("parametersJsonSchema"); schema != object->end()) {
          bj::value parameters = std::move(schema->value());
          object->erase(schema);
          (*object)["parameters"] = std::move(parameters);
        }
      }
      normalize_schema(function);
      out.push_back(bj::object{{"type", "function"}, {"function", std::move(function)}});
    }
  }
  return out;
}

void copy_generation_config(const bj::value& config, bj::object& out) {
  static constexpr std::pair<std::string_view, std::string_view> kCopied[] = {
      {"temperature", "temperature"},
      {"topP", "top_p"},
      {"maxOutputTokens", "max_tokens"},
      {"stopSequences", "stop"},
  };
  for (const auto& [from, to] : kCopied) {
    if (const bj::value* v = member(config, from)) out[to] = *v;
  }
  if (string_of(member(config, "responseMimeType")) == "application/json") {
    out["response_format"] = bj::object{{"type", "json_object"}};
  }
}

}  // namespace

Result<bj::value> request(std::string_view model, const bj::value& body) {
  if (member(body, "cachedContent"))
    return fail("Gemini cached content is not supported by this bridge");

  bj::array messages = VANTREL_TRY(read_messages(body));
  bj::object out{{"model", model}, {"messages", std::move(messages)}, {"stream", false}};

  if (const bj::value* tools = member(body, "tools"); tools && tools->is_array()) {
    bj::array converted = VANTREL_TRY(read_tools(*tools));
    if (!converted.empty()) out["tools"] = std::move(converted);
  }
  if (const bj::value* config = member(body, "generationConfig"))
    copy_generation_config(*config, out);
  if (auto mode = string_of(at_pointer(body, "/toolConfig/functionCallingConfig/mode"))) {
    out["tool_choice"] = *mode == "ANY" ? "required" : *mode == "NONE" ? "none" : "auto";
  }
  return out;
}

}  // namespace vantrel::gemini_bridge
