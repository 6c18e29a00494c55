/*
 * Writes conversation messages as JSON text in the shape of the target protocol, one message at a
 * time, into the caller's string. add() checks the role and hands the message to the encoder for
 * the target, which may leave its last element unclosed so that the next message can join it.
 * next_element() and finish() close such an element, so the text is complete JSON only after
 * finish(), which also brackets the system blocks gathered for a messages target. The literals
 * spell each object's members in ascending key order, which is why "role" and "type" come after
 * the content.
 */
#include "protocol/request/encode_messages.hpp"

#include <boost/json/value.hpp>

#include "common/json.hpp"

namespace vantrel::protocol::request {

namespace {

constexpr std::string_view kPdfPrefix = "data:application/pdf;base64,";

void str(std::string& out, std::string_view text) {
  json::write_string(out, text);
}

// "developer" is a system prompt under another name; every other role but
// the three ordinary ones is refused before anything of the message is written.
Result<std::string_view> admit_role(std::string_view role) {
  if (role == "developer") return std::string_view("system");
  if (role == "system" || role == "user" || role == "assistant") return role;
  return failf("Unsupported role: {}", role);
}

Result<void> write_image(std::string& out, std::string_view url, Protocol target) {
  switch (target) {
    case Protocol::ChatCompletions:
      out += R"({"image_url":{"url":)";
      str(out, url);
      out += R"(},"type":"image_url"})";
      return {};
    case Protocol::Responses:
      out += R"({"image_url":)";
      str(out, url);
      out += R"(,"type":"input_image"})";
      return {};
    case Protocol::Messages:
      break;
  }
  // A messages upstream takes the media type and the data apart: "data:image/png;base64,AAAA"
  // leaves "image/png;base64,AAAA" after the scheme, the marker is found at 9, and the two members
  // become "image/png" and "AAAA". A URL without the "data:" scheme is passed on as it is.
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (!url.starts_with(kData)) {
    out += R"({"source":{"type":"url","url":)";
    str(out, url);
    out += R"(},"type":"image"})";
    return {};
  }
  const std::string_view rest = url.substr(kData.size());
  const auto marker = rest.find(kBase64);
  if (marker == std::string_view::npos) return unsupported_feature("non-base64 data URLs");
  out += R"({"source":{"data":)";
  str(out, rest.substr(marker + kBase64.size()));
  out += R"(,"media_type":)";
  str(out, rest.substr(0, marker));
  out += R"(,"type":"base64"},"type":"image"})";
  return {};
}

// `"file_data":…,"filename":…`, the file members of both OpenAI protocols.
void file_members(std::string& out, const Part::File& file) {
  out += R"("file_data":)";
  str(out, file.data);
  out += R"(,"filename":)";
  str(out, file.filename);
}

Result<void> write_file(std::string& out, const Part::File& file, Protocol target) {
  switch (target) {
    case Protocol::ChatCompletions:
      out += R"({"file":{)";
      file_members(out, file);
      out += R"(},"type":"file"})";
      return {};
    case Protocol::Responses:
      out += '{';
      file_members(out, file);
      out += R"(,"type":"input_file"})";
      return {};
    case Protocol::Messages:
      break;
  }
  std::string_view data = file.data;
  // The prefix must match exactly, so another media type or an extra parameter before ";base64,"
  // is refused. The OpenAI protocols above take the data whole, prefix included.
  if (!data.starts_with(kPdfPrefix)) return unsupported_feature("invalid PDF data");
  data.remove_prefix(kPdfPrefix.size());
  out += R"({"source":{"data":)";
  str(out, data);
  out += R"(,"media_type":"application/pdf","type":"base64"},"title":)";
  str(out, file.filename);
  out += R"(,"type":"document"})";
  return {};
}

// The two overloads let write_blocks() take both a list of parts and a list of pointers to parts,
// as the pending ones are kept.
const Part& part_of(const Part& part) {
  return part;
}
const Part& part_of(const Part* part) {
  return *part;
}

// The parts as content blocks, separated by commas.
template <typename Parts>
Result<void> write_blocks(std::string& out, const Parts& parts, Protocol target,
                          std::string_view role) {
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += ',';
    first = false;
    VANTREL_TRY_VOID(write_content(out, part_of(part), target, role));
  }
  return {};
}

}  // namespace

Result<void> write_content(std::string& out, const Part& part, Protocol target,
                           std::string_view role) {
  if (const auto* t = std::get_if<Part::Text>(&part.kind)) {
    out += R"({"text":)";
    str(out, t->text);
    if (target != Protocol::Responses) {
      out += R"(,"type":"text"})";
    } else if (role == "assistant") {
      out += R"(,"type":"output_text"})";
    } else {
      out += R"(,"type":"input_text"})";
    }
    return {};
  }
  if (const auto* image = std::get_if<Part::Image>(&part.kind))
    return write_image(out, image->url, target);
  if (const auto* file = std::get_if<Part::File>(&part.kind)) return write_file(out, *file, target);
  // The encoders write tool calls and results themselves, so one that arrives here sits where only
  // content blocks may stand, such as inside a tool result or a system message.
  return unsupported_feature("nested tool calls");
}

// Joins the texts with newlines for a target member that holds a single string; one part of
// another kind fails the whole. No parts give the empty text.
Result<std::string> plain(const std::vector<Part>& parts) {
  std::string joined;
  bool first = true;
  for (const Part& part : parts) {
    const auto* t = std::get_if<Part::Text>(&part.kind);
    if (!t) return unsupported_feature("non-text tool results for this upstream");
    // A flag rather than a test for an empty result, so that an empty first text still counts: ""
    // and "a" give "\na".
    if (!first) joined += '\n';
    first = false;
    joined += t->text;
  }
  return joined;
}

ConversationWriter::ConversationWriter(Protocol target, std::string& out)
    : target_(target), out_(out) {
  out_ += '[';
}

// Writes the tail that an open element still lacks. A turn's role comes after its content array,
// so it can only be written once no further message joins the turn.
void ConversationWriter::close_open() {
  switch (open_) {
    case Open::none:
      return;
    case Open::turn:
      out_ += R"(],"role":)";
      str(out_, open_role_);
      out_ += '}';
      break;
    case Open::tool_calls:
      out_ += "]}";
      break;
  }
  open_ = Open::none;
}

void ConversationWriter::next_element() {
  // Closing comes first: the comma has to follow the finished element, not land inside its open
  // array.
  close_open();
  if (!first_) out_ += ',';
  first_ = false;
}

void ConversationWriter::finish() {
  close_open();
  out_ += ']';
  // With no system blocks the text stays empty instead of becoming "[]", and convert_across() then
  // leaves "system" out of the body.
  if (!system_.empty()) {
    system_.insert(system_.begin(), '[');
    system_ += ']';
  }
}

// A failure may leave an element half written, so the text is of no use afterwards and nothing
// more should be added to it.
Result<void> ConversationWriter::add(const Message& message) {
  const std::string_view role = VANTREL_TRY(admit_role(message.role));
  switch (target_) {
    case Protocol::Messages:
      return add_for_messages(message, role);
    case Protocol::ChatCompletions:
      return add_for_chat(message, role);
    case Protocol::Responses:
      return add_for_responses(message, role);
  }
  return {};
}

// Writes the ordinary parts gathered so far as one message and empties the list for the next run.
// An empty list writes nothing, so no message without content appears between tool items.
Result<void> ConversationWriter::flush(std::vector<const Part*>& pending, std::string_view role) {
  if (pending.empty()) return {};
  next_element();
  out_ += R"({"content":[)";
  VANTREL_TRY_VOID(write_blocks(out_, pending, target_, role));
  out_ += R"(],"role":)";
  str(out_, role);
  out_ += '}';
  pending.clear();
  return {};
}

Result<void> ConversationWriter::add_for_messages(const Message& message, std::string_view role) {
  // System blocks go to a text of their own, wherever in the conversation they occur. The open
  // turn is not touched, so user, system, user still yields a single user turn.
  if (role == "system") {
    for (const Part& part : message.parts) {
      if (!system_.empty()) system_ += ',';
      VANTREL_TRY_VOID(write_content(system_, part, Protocol::Messages, "system"));
    }
    return {};
  }
  // Returning before a turn is opened also means that an open turn holds at least one block, which
  // the comma written when joining it relies on.
  if (message.parts.empty()) return {};
  // The messages protocol wants turns of one role together: a tool result
  // and the user's next text, or a text and the calls that follow it.
  if (open_ == Open::turn && open_role_ == role) {
    out_ += ',';
  } else {
    next_element();
    out_ += R"({"content":[)";
    open_ = Open::turn;
    open_role_ = role;
  }
  bool first = true;
  for (const Part& part : message.parts) {
    if (!first) out_ += ',';
    first = false;
    if (const auto* call = std::get_if<Part::ToolCall>(&part.kind)) {
      // The arguments arrive as text, but "input" is a JSON value here: the text {"a":1} is
      // written as an object, not as a quoted string. Text that does not parse fails the
      // conversion.
      const bj::value input = VANTREL_TRY(json::parse(call->arguments));
      out_ += R"({"id":)";
      str(out_, call->id);
      out_ += R"(,"input":)";
      json::write_to(out_, input);
      out_ += R"(,"name":)";
      str(out_, call->name);
      out_ += R"(,"type":"tool_use"})";
    } else if (const auto* result = std::get_if<Part::ToolResult>(&part.kind)) {
      out_ += R"({"content":[)";
      VANTREL_TRY_VOID(write_blocks(out_, result->content, Protocol::Messages, "user"));
      out_ += result->is_error ? R"(],"is_error":true,"tool_use_id":)"
                               : R"(],"is_error":false,"tool_use_id":)";
      str(out_, result->id);
      out_ += R"(,"type":"tool_result"})";
    } else {
      VANTREL_TRY_VOID(write_content(out_, part, Protocol::Messages, role));
    }
  }
  return {};
}

Result<void> ConversationWriter::add_for_chat(const Message& message, std::string_view role) {
  // Both buffers outlive the call, and the path that writes tool calls leaves them filled. The
  // pending pointers lead into this message's parts and must not be used for the next one.
  pending_.clear();
  calls_.clear();
  for (const Part& part : message.parts) {
    if (const auto* call = std::get_if<Part::ToolCall>(&part.kind)) {
      if (!calls_.empty()) calls_ += ',';
      calls_ += R"({"function":{"arguments":)";
      str(calls_, call->arguments);
      calls_ += R"(,"name":)";
      str(calls_, call->name);
      calls_ += R"(},"id":)";
      str(calls_, call->id);
      calls_ += R"(,"type":"function"})";
    } else if (const auto* result = std::get_if<Part::ToolResult>(&part.kind)) {
      // Text ahead of a result is written first to keep the order: text, result, text becomes a
      // message, a tool message and another message.
      VANTREL_TRY_VOID(flush(pending_, role));
      std::string output = VANTREL_TRY(plain(result->content));
      // The chat tool message written here has no error member, so the failure is told in the text
      // itself.
      if (result->is_error) output.insert(0, "Tool error: ");
      next_element();
      out_ += R"({"content":)";
      str(out_, output);
      out_ += R"(,"role":"tool","tool_call_id":)";
      str(out_, result->id);
      out_ += '}';
    } else {
      pending_.push_back(&part);
    }
  }
  if (calls_.empty()) return flush(pending_, role);
  // Parallel calls read from a responses body arrive as one message per call.
  // Chat upstreams require every call of a turn in one assistant message,
  // answered by the tool messages that follow it, so calls with no content of
  // their own join the assistant message of the calls just before them.
  if (pending_.empty() && open_ == Open::tool_calls) {
    // The array can only still be open if nothing was written since its last call, as
    // next_element() closes it. Call A then call B share one message; with a result between them,
    // B starts its own.
    out_ += ',';
    out_ += calls_;
    return {};
  }
  // Tool calls belong to an assistant turn whatever role carried them, with
  // the ordinary parts of the same message as its content.
  next_element();
  out_ += R"({"content":)";
  if (pending_.empty()) {
    out_ += "null";
  } else {
    out_ += '[';
    VANTREL_TRY_VOID(write_blocks(out_, pending_, Protocol::ChatCompletions, role));
    out_ += ']';
  }
  out_ += R"(,"role":"assistant","tool_calls":[)";
  out_ += calls_;
  // The closing "]}" is left to close_open(), so that calls of the next message can still be
  // appended.
  open_ = Open::tool_calls;
  return {};
}

// Calls and results are items beside the messages here, not parts of them, so each one first
// flushes the parts before it: text, call, text gives three items in that order. No element is
// left open between messages.
Result<void> ConversationWriter::add_for_responses(const Message& message, std::string_view role) {
  pending_.clear();
  for (const Part& part : message.parts) {
    if (const auto* call = std::get_if<Part::ToolCall>(&part.kind)) {
      VANTREL_TRY_VOID(flush(pending_, role));
      next_element();
      out_ += R"({"arguments":)";
      str(out_, call->arguments);
      out_ += R"(,"call_id":)";
      str(out_, call->id);
      out_ += R"(,"name":)";
      str(out_, call->name);
      out_ += R"(,"type":"function_call"})";
    } else if (const auto* result = std::get_if<Part::ToolResult>(&part.kind)) {
      VANTREL_TRY_VOID(flush(pending_, role));
      if (result->is_error) {
        // A failed result becomes one prefixed string, which only text parts can form, while a
        // successful one keeps its content blocks, images and files included.
        const std::string output = "Tool error: " + VANTREL_TRY(plain(result->content));
        next_element();
        out_ += R"({"call_id":)";
        str(out_, result->id);
        out_ += R"(,"output":)";
        str(out_, output);
      } else {
        next_element();
        out_ += R"({"call_id":)";
        str(out_, result->id);
        out_ += R"(,"output":[)";
        VANTREL_TRY_VOID(write_blocks(out_, result->content, Protocol::Responses, "user"));
        out_ += ']';
      }
      out_ += R"(,"type":"function_call_output"})";
    } else {
      pending_.push_back(&part);
    }
  }
  return flush(pending_, role);
}

// Encodes a whole list at once and stops at the first message that fails. The system text is taken
// only after finish() has put its brackets on.
Result<EncodedMessages> encode_messages(const std::vector<Message>& messages, Protocol target) {
  EncodedMessages out;
  ConversationWriter writer(target, out.conversation);
  for (const Message& message : messages) VANTREL_TRY_VOID(writer.add(message));
  writer.finish();
  out.system = std::move(writer).take_system();
  return out;
}

}  // namespace vantrel::protocol::request
