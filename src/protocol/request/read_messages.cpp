/*
 * Turns a client's body into neutral messages and pushes each into a sink. One walk covers chat
 * and messages bodies, another covers responses input; both read content through parts, where
 * read_parts and read_block call each other for nested tool results. Whatever the client, tool
 * results end up in "user" messages. A failure ends the walk at once, so the sink may already hold
 * earlier messages that must then be discarded. For a responses client, flatten_namespaces has to
 * run first, since calls take their aliases from the body.
 */
#include "protocol/request/read_messages.hpp"

#include <boost/json/object.hpp>
#include <string_view>

#include "common/json.hpp"
#include "protocol/request/namespace_tools.hpp"

namespace vantrel::protocol::request {

namespace {

// Shared by the check in read_file and the assembly in read_document, which together ensure that a
// File part's data begins with it.
constexpr std::string_view kPdfPrefix = "data:application/pdf;base64,";

// Tool results may nest further tool results; the nesting is bounded here
// as well as by the parser, so that no value built elsewhere can exhaust the
// stack.
constexpr std::size_t kMaxNesting = json::kMaxDepth;

// A static value lets member return a reference in every case, without a dangling temporary.
const bj::value& null_value() {
  static const bj::value kNull;
  return kNull;
}

// The member `key` of `value`, or null when `value` is not an object or has
// no such member.
const bj::value& member(const bj::value& value, std::string_view key) {
  // Because a miss yields null rather than an error, lookups can be chained: a block without
  // "image_url" gives an empty "url" in the end, which the caller reports as a missing field.
  const bj::object* object = value.if_object();
  if (!object) return null_value();
  const bj::value* found = json::find(*object, key);
  return found ? *found : null_value();
}

// Tells a member that is present but null from one that is absent, which member cannot do.
bool has_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object && json::find(*object, key) != nullptr;
}

// "file_data" and "filename" of a "file" or "input_file" block.
Result<Part> read_file(const bj::value& file) {
  std::string_view data = text(file, "file_data");
  if (data.empty()) return missing_field("file_data");
  // Bare base64 without the prefix is refused here as well, not only other media types.
  if (!data.starts_with(kPdfPrefix)) return unsupported_feature("non-PDF file input");
  std::string_view filename = text(file, "filename");
  if (filename.empty()) return missing_field("filename");
  return Part(Part::File{std::string(filename), std::string(data)});
}

// Folds both source forms into one URL: media type "image/png" with data "iVBO" becomes
// "data:image/png;base64,iVBO", while a "url" source is taken as it stands.
Result<Part> read_image_source(const bj::value& source) {
  std::string_view type = text(source, "type");
  if (type == "base64") {
    std::string_view media_type = text(source, "media_type");
    if (media_type.empty()) return missing_field("media_type");
    std::string_view data = text(source, "data");
    if (data.empty()) return missing_field("data");
    return Part(Part::Image{fmt::format("data:{};base64,{}", media_type, data)});
  }
  if (type == "url") {
    std::string_view url = text(source, "url");
    if (url.empty()) return missing_field("url");
    return Part(Part::Image{std::string(url)});
  }
  return unsupported_feature(type);
}

Result<Part> read_document(const bj::value& block) {
  const bj::value& source = member(block, "source");
  if (text(source, "type") != "base64" || text(source, "media_type") != "application/pdf") {
    return unsupported_feature("non-base64 PDF documents");
  }
  const bj::value& title = member(block, "title");
  std::string filename = "document.pdf";
  // Any string title replaces the default name, even an empty one; a missing, null or otherwise
  // typed title leaves "document.pdf".
  if (const bj::string* s = title.if_string()) filename.assign(s->data(), s->size());
  std::string_view data = text(source, "data");
  if (data.empty()) return missing_field("data");
  std::string stored;
  stored.reserve(kPdfPrefix.size() + data.size());
  stored.append(kPdfPrefix).append(data);
  return Part(Part::File{std::move(filename), std::move(stored)});
}

// Declared ahead because read_block needs it for the content of tool results, while its definition
// needs read_block.
Result<void> read_parts(const bj::value& content, Protocol client, std::size_t depth,
                        std::vector<Part>& out);

// Appends the part of one typed block, or nothing for a reasoning block.
Result<void> read_block(const bj::value& block, Protocol client, std::size_t depth,
                        std::vector<Part>& out) {
  std::string_view type = text(block, "type");
  // The text block names of all the protocols are accepted from any client; a block without a
  // string "text" still gives a part, with empty text.
  if (type == "text" || type == "input_text" || type == "output_text") {
    out.emplace_back(Part::Text{std::string(text(block, "text"))});
  } else if (type == "refusal") {
    // A refusal crosses as ordinary text, so the target no longer sees that it was one.
    out.emplace_back(Part::Text{std::string(text(block, "refusal"))});
  } else if (type == "image_url") {
    // Here the URL sits one level down, in an "image_url" object; for "input_image" below,
    // "image_url" is the string itself.
    std::string_view url = text(member(block, "image_url"), "url");
    if (url.empty()) return missing_field("url");
    out.emplace_back(Part::Image{std::string(url)});
  } else if (type == "input_image") {
    std::string_view url = text(block, "image_url");
    if (url.empty()) return missing_field("image_url");
    out.emplace_back(Part::Image{std::string(url)});
  } else if (type == "image") {
    out.push_back(VANTREL_TRY(read_image_source(member(block, "source"))));
  } else if (type == "file") {
    out.push_back(VANTREL_TRY(read_file(member(block, "file"))));
  } else if (type == "input_file") {
    out.push_back(VANTREL_TRY(read_file(block)));
  } else if (type == "document") {
    out.push_back(VANTREL_TRY(read_document(block)));
  } else if (type == "tool_use" && client == Protocol::Messages) {
    std::string_view id = text(block, "id");
    if (id.empty()) return missing_field("id");
    std::string_view name = text(block, "name");
    if (name.empty()) return missing_field("name");
    // A ToolCall carries its arguments as JSON text, so the parsed input is written out again; the
    // other clients' function calls already arrive as text.
    out.emplace_back(
        Part::ToolCall{std::string(id), std::string(name), json::write(member(block, "input"))});
  } else if (type == "tool_result" && client == Protocol::Messages) {
    std::string_view id = text(block, "tool_use_id");
    if (id.empty()) return missing_field("tool_use_id");
    Part::ToolResult result{std::string(id), {}, false};
    // Only this call raises the depth, so the bound counts tool results within tool results, not
    // blocks side by side.
    VANTREL_TRY_VOID(
        read_parts(member(block, "content"), Protocol::Messages, depth + 1, result.content));
    // A missing or non-boolean "is_error" leaves the result marked as successful.
    if (const bool* is_error = member(block, "is_error").if_bool()) result.is_error = *is_error;
    out.emplace_back(std::move(result));
  } else if (type == "thinking" || type == "redacted_thinking") {
    // Reasoning is the one kind of content dropped rather than refused.
  } else {
    // "tool_use" and "tool_result" blocks from a client other than a messages one also end here,
    // as the branches above test the client too.
    return unsupported_feature(type);
  }
  return {};
}

Result<void> read_parts(const bj::value& content, Protocol client, std::size_t depth,
                        std::vector<Part>& out) {
  // The outermost content has depth 0, so kMaxNesting levels of nested results pass and the next
  // one fails.
  if (depth > kMaxNesting) return fail("Message content is nested too deeply");
  // Missing content arrives as null as well, so a chat assistant message that has only
  // "tool_calls" reads as no parts instead of failing.
  if (content.is_null()) return {};
  if (const bj::string* s = content.if_string()) {
    out.emplace_back(Part::Text{std::string(s->data(), s->size())});
    return {};
  }
  const bj::array* blocks = content.if_array();
  if (!blocks) return fail("Message content must be text or an array");
  // Counts the parts already in the vector, since this appends; blocks that give no part merely
  // leave spare capacity.
  out.reserve(out.size() + blocks->size());
  for (const bj::value& block : *blocks) VANTREL_TRY_VOID(read_block(block, client, depth, out));
  return {};
}

// The "tool_calls" of one chat or messages element, appended as tool calls.
Result<void> read_tool_calls(const bj::value& element, std::vector<Part>& out) {
  for (const bj::value& call : array(element, "tool_calls")) {
    if (text(call, "type") != "function") return unsupported_feature("non-function tool calls");
    std::string_view id = text(call, "id");
    if (id.empty()) return missing_field("id");
    const bj::value& function = member(call, "function");
    std::string_view name = text(function, "name");
    if (name.empty()) return missing_field("name");
    // The arguments are copied unparsed, so malformed JSON from the client is not noticed here.
    out.emplace_back(Part::ToolCall{std::string(id), std::string(name),
                                    std::string(text(function, "arguments"))});
  }
  return {};
}

// One walk serves chat-completions and messages bodies; only the system
// member and the protocol-specific blocks differ.
Result<void> read_chat_or_messages(const ClientBody& body, Protocol client,
                                   const MessageSink& out) {
  if (client == Protocol::Messages) {
    const bj::value* system = body.find("system");
    // A null "system" produces no message at all, whereas an empty array produces a system message
    // without parts.
    if (system && !system->is_null()) {
      std::vector<Part> content = VANTREL_TRY(parts(*system, Protocol::Messages));
      VANTREL_TRY_VOID(out(Message{"system", std::move(content)}));
    }
  }
  // Reads one element, whichever of the two sources below supplies it. The parts keep a fixed
  // order: content first, then tool calls.
  const auto read_element = [&](const bj::value& element) -> Result<void> {
    std::string_view role = text(element, "role");
    if (role.empty()) return missing_field("role");
    std::vector<Part> content = VANTREL_TRY(parts(member(element, "content"), client));
    const bool tool = role == "tool";
    if (tool) {
      std::string_view id = text(element, "tool_call_id");
      if (id.empty()) return missing_field("tool_call_id");
      std::vector<Part> wrapped;
      // A "tool" element becomes a user message with one ToolResult: "tool_call_id" "c1" with
      // content "42" gives a result for "c1" holding the text "42". The content is moved into a
      // second vector because it ends up inside the very list that replaces it.
      wrapped.emplace_back(Part::ToolResult{std::string(id), std::move(content), false});
      content = std::move(wrapped);
    }
    VANTREL_TRY_VOID(read_tool_calls(element, content));
    // Tests for presence, so even a null "function_call" is refused.
    if (has_member(element, "function_call")) {
      return unsupported_feature("legacy function_call; use tool_calls");
    }
    return out(Message{tool ? std::string("user") : std::string(role), std::move(content)});
  };
  // When the body keeps its messages apart, they are read from there and the "messages" member is
  // not consulted.
  if (const json::ArrayText* kept = body.kept_messages()) return kept->for_each(read_element);
  const bj::value* messages = body.find("messages");
  const bj::array* elements = messages ? messages->if_array() : nullptr;
  // Without a "messages" array the conversation is simply empty; this is no failure here.
  if (!elements) return {};
  for (const bj::value& element : *elements) VANTREL_TRY_VOID(read_element(element));
  return {};
}

Result<void> read_input_item(const ClientBody& body, const bj::value& item, std::size_t index,
                             const MessageSink& out) {
  std::string_view type = text(item, "type");
  // The type may be left out, so {"role": "user", "content": "hi"} is read as a message; an item
  // with neither type nor role is refused.
  if (type.empty() || type == "message") {
    std::string_view role = text(item, "role");
    if (role.empty()) return unsupported_feature(type);
    // Read before the message is built: an early return from inside a braced
    // initializer would skip the destructor of the role already constructed.
    std::vector<Part> content = VANTREL_TRY(parts(member(item, "content"), Protocol::Responses));
    return out(Message{std::string(role), std::move(content)});
  } else if (type == "reasoning") {
    // Dropped: reasoning does not cross protocols.
  } else if (type == kAdditionalToolsItem || type == kConfigurationUpdateItem) {
    // Declarations and settings, no turn of the conversation: the tools were
    // taken with the top-level ones, the settings checked as top-level members.
  } else if (type == "function_call" || type == "custom_tool_call") {
    std::string_view call_id = text(item, "call_id");
    if (call_id.empty()) return missing_field("call_id");
    // The alias recorded for this position wins over the item's own name, so the call matches the
    // flattened declaration sent upstream.
    const std::string* alias = body.input_name(index);
    std::string_view name = alias ? std::string_view(*alias) : text(item, "name");
    if (name.empty()) return missing_field("name");
    std::string arguments;
    if (type == "function_call") {
      arguments = text(item, "arguments");
    } else {
      // A custom tool's free text travels as the one string member of an
      // object, matching the input schema it is declared with upstream.
      arguments = "{\"input\":";
      // write_string adds the quotes and escapes, keeping the result valid JSON for any text: the
      // input ls becomes {"input":"ls"}.
      json::write_string(arguments, text(item, "input"));
      arguments += '}';
    }
    // Each call becomes an assistant message of its own, even when several follow each other;
    // joining turns is left to whoever consumes the messages.
    Message message{"assistant", {}};
    message.parts.emplace_back(
        Part::ToolCall{std::string(call_id), std::string(name), std::move(arguments)});
    return out(std::move(message));
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    std::string_view call_id = text(item, "call_id");
    if (call_id.empty()) return missing_field("call_id");
    std::vector<Part> output = VANTREL_TRY(parts(member(item, "output"), Protocol::Responses));
    Message message{"user", {}};
    // The error flag is fixed to false, as nothing in the item is read as one.
    message.parts.emplace_back(Part::ToolResult{std::string(call_id), std::move(output), false});
    return out(std::move(message));
  } else {
    return unsupported_feature(type);
  }
  return {};
}

Result<void> read_responses(const ClientBody& body, const MessageSink& out) {
  // Either reference points at history that is not in this body, so going on would convert only
  // part of the conversation. A null reference counts as absent.
  for (std::string_view key : {"previous_response_id", "conversation"}) {
    const bj::value* reference = body.find(key);
    if (reference && !reference->is_null()) {
      return unsupported_feature(
          "server-side conversation references; send the full input history");
    }
  }
  // Handed over before any input so that the system message comes first; empty instructions give
  // no message.
  if (auto instructions = json::find_string(body.body(), "instructions");
      instructions && !instructions->empty()) {
    Message system{"system", {}};
    system.parts.emplace_back(Part::Text{std::string(*instructions)});
    VANTREL_TRY_VOID(out(std::move(system)));
  }
  const bj::value* input = body.find("input");
  if (!input) return {};
  // A plain string is shorthand for a single user message with that text.
  if (const bj::string* s = input->if_string()) {
    Message user{"user", {}};
    user.parts.emplace_back(Part::Text{std::string(s->data(), s->size())});
    return out(std::move(user));
  }
  const bj::array* items = input->if_array();
  if (!items) return {};
  // Walks by index because the aliases are stored by position in this array.
  for (std::size_t i = 0; i < items->size(); ++i) {
    VANTREL_TRY_VOID(read_input_item(body, (*items)[i], i, out));
  }
  return {};
}

}  // namespace

Result<std::vector<Part>> parts(const bj::value& content, Protocol client) {
  std::vector<Part> out;
  VANTREL_TRY_VOID(read_parts(content, client, 0, out));
  return out;
}

Result<void> read_messages(const ClientBody& body, Protocol client, const MessageSink& out) {
  if (client == Protocol::Responses) return read_responses(body, out);
  return read_chat_or_messages(body, client, out);
}

Result<std::vector<Message>> read_messages(const ClientBody& body, Protocol client) {
  std::vector<Message> messages;
  // The lambda selects the sink overload above; its own result is always success, so only the
  // reading itself can fail.
  VANTREL_TRY_VOID(read_messages(body, client, [&](Message&& message) -> Result<void> {
    messages.push_back(std::move(message));
    return {};
  }));
  return messages;
}

}  // namespace vantrel::protocol::request
