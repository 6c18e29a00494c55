// Gemini generate-content request -> chat-completions request body, written
// as JSON text while the Gemini body is read.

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
#include "common/object_text.hpp"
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

void str(std::string& out, std::string_view text) {
  json::write_string(out, text);
}

// Appends a comma unless `list` is still empty.
void separate(std::string& list) {
  if (!list.empty()) list += ',';
}

// Function responses carry no id in most Gemini clients; they answer the
// oldest open call of the same name. Lives for one request only.
using PendingCalls = std::map<std::string, std::deque<std::string>, std::less<>>;

// One content's parts as JSON text, split into what becomes the content's
// own message and the tool messages that must precede it: each a list of
// objects separated by commas, empty when there are none.
struct ContentParts {
  std::string blocks;
  std::string tool_calls;
  std::string tool_messages;

  void clear() {
    blocks.clear();
    tool_calls.clear();
    tool_messages.clear();
  }
};

Result<void> read_part(const bj::value& part, std::size_t content_index, std::size_t part_index,
                       PendingCalls& pending, ContentParts& out) {
  if (const bj::value* text = member(part, "text")) {
    separate(out.blocks);
    out.blocks += R"({"text":)";
    json::write_to(out.blocks, *text);
    out.blocks += R"(,"type":"text"})";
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
    const bj::value* args = member(call, "args");
    separate(out.tool_calls);
    out.tool_calls += R"({"function":{"arguments":)";
    str(out.tool_calls, args ? json::write(*args) : "{}");
    out.tool_calls += R"(,"name":)";
    str(out.tool_calls, *name);
    out.tool_calls += R"(},"id":)";
    str(out.tool_calls, id);
    out.tool_calls += R"(,"type":"function"})";
    pending[std::string(*name)].push_back(std::move(id));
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
    separate(out.tool_messages);
    out.tool_messages += R"({"content":)";
    str(out.tool_messages, result ? json::write(*result) : "null");
    out.tool_messages += R"(,"role":"tool","tool_call_id":)";
    str(out.tool_messages, id);
    out.tool_messages += '}';
    return {};
  }
  if (const bj::value* inline_data = member(part, "inlineData")) {
    const std::optional<std::string_view> mime = string_of(member(inline_data, "mimeType"));
    if (!mime || !mime->starts_with("image/"))
      return fail("Only inline images are supported by this bridge");
    const std::string_view data = string_of(member(inline_data, "data")).value_or("");
    separate(out.blocks);
    out.blocks += R"({"image_url":{"url":)";
    str(out.blocks, fmt::format("data:{};base64,{}", *mime, data));
    out.blocks += R"(},"type":"image_url"})";
    return {};
  }
  return fail("Unsupported Gemini content part");
}

// Room for the chat messages of `contents` written at once. A conversation
// of many small parts, the largest beside the Gemini document it is written
// from, would otherwise be copied whenever its text doubles: twice its size
// at the last copy. A part's chat form takes a few dozen bytes besides its
// own text; room never written costs no memory once it spans whole pages.
std::size_t room_for(const bj::array& contents) {
  constexpr std::size_t kPerContent = 32;
  constexpr std::size_t kPerPart = 32;
  std::size_t room = 0;
  for (const bj::value& content : contents) {
    const bj::value* parts = member(content, "parts");
    const bj::array* list = parts ? parts->if_array() : nullptr;
    room += kPerContent + kPerPart * (list ? list->size() : 0);
  }
  return room;
}

// Appends the chat messages, a JSON array, to `out`.
Result<void> write_messages(const bj::value& body, std::string& out) {
  out += '[';
  bool first = true;
  const auto next_message = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (const bj::value* system = at_pointer(body, "/systemInstruction/parts");
      system && system->is_array()) {
    std::string text;
    bool first_line = true;
    for (const bj::value& part : system->get_array()) {
      auto line = string_of(member(part, "text"));
      if (!line) continue;
      if (!first_line) text += '\n';
      first_line = false;
      text += *line;
    }
    next_message();
    out += R"({"content":)";
    str(out, text);
    out += R"(,"role":"system"})";
  }

  const bj::value* contents = member(body, "contents");
  if (!contents || !contents->is_array()) return fail("Missing Gemini contents");
  PendingCalls pending;
  ContentParts read;  // reused from content to content
  const bj::array& list = contents->get_array();
  out.reserve(out.size() + room_for(list));
  for (std::size_t ci = 0; ci < list.size(); ++ci) {
    const bj::value& content = list[ci];
    const bool model = string_of(member(content, "role")) == "model";
    const bj::value* parts = member(content, "parts");
    if (!parts || !parts->is_array()) return fail("Missing Gemini parts");

    read.clear();
    const bj::array& part_list = parts->get_array();
    for (std::size_t pi = 0; pi < part_list.size(); ++pi) {
      VANTREL_TRY_VOID(read_part(part_list[pi], ci, pi, pending, read));
    }
    if (!read.tool_messages.empty()) {
      next_message();
      out += read.tool_messages;
    }
    if (read.blocks.empty() && read.tool_calls.empty()) continue;
    next_message();
    out += R"({"content":[)";
    out += read.blocks;
    out += model ? R"(],"role":"assistant")" : R"(],"role":"user")";
    if (!read.tool_calls.empty()) {
      out += R"(,"tool_calls":[)";
      out += read.tool_calls;
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return {};
}

// The chat tools, a JSON array, appended to `out`; nothing when no
// declaration is found.
Result<void> write_tools(const bj::value& tools, std::string& out) {
  std::string written;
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
      separate(written);
      written += R"({"function":)";
      json::write_to(written, function);
      written += R"(,"type":"function"})";
    }
  }
  if (written.empty()) return {};
  out += '[';
  out += written;
  out += ']';
  return {};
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

std::string ChatRequest::text() const {
  json::ObjectText whole = body;
  whole.set_text("messages", messages);
  return std::move(whole).take();
}

Result<ChatRequest> request(std::string_view model, const bj::value& body) {
  if (member(body, "cachedContent"))
    return fail("Gemini cached content is not supported by this bridge");

  ChatRequest out;
  VANTREL_TRY_VOID(write_messages(body, out.messages));
  bj::object rest{{"model", model}, {"stream", false}};
  std::string tools;
  if (const bj::value* declared = member(body, "tools"); declared && declared->is_array()) {
    VANTREL_TRY_VOID(write_tools(*declared, tools));
  }
  if (const bj::value* config = member(body, "generationConfig"))
    copy_generation_config(*config, rest);
  if (auto mode = string_of(at_pointer(body, "/toolConfig/functionCallingConfig/mode"))) {
    rest["tool_choice"] = *mode == "ANY" ? "required" : *mode == "NONE" ? "none" : "auto";
  }
  for (const bj::key_value_pair* member : json::SortedMembers(rest)) {
    out.body.set(std::string_view(member->key().data(), member->key().size()), member->value());
  }
  // Only "top_p" sorts after it.
  if (!tools.empty()) out.body.set_text("tools", tools);
  return out;
}

}  // namespace vantrel::gemini_bridge
