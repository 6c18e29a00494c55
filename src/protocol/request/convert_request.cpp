#include "protocol/request/convert_request.hpp"

#include <optional>

#include "common/json.hpp"
#include "protocol/request/client_body.hpp"
#include "protocol/request/encode_messages.hpp"
#include "protocol/request/namespace_tools.hpp"
#include "protocol/request/read_messages.hpp"
#include "protocol/request/tools.hpp"

namespace vantrel::protocol::request {

namespace {

bj::string_view sv(std::string_view s) {
  return bj::string_view(s.data(), s.size());
}

bool present(const bj::value* v) {
  return v && !v->is_null();
}

// The member `key` of the member `outer`, as a JSON pointer "/outer/key"
// would find it; nullptr when either is absent or `outer` is no object.
const bj::value* find_nested(const ClientBody& body, std::string_view outer, std::string_view key) {
  const bj::value* container = body.find(outer);
  const bj::object* object = container ? container->if_object() : nullptr;
  return object ? json::find(*object, key) : nullptr;
}

// Features no conversion can carry, checked before anything is read.
Result<void> check_features(const ClientBody& body) {
  if (present(find_nested(body, "output_config", "format"))) {
    return unsupported_feature("Messages structured output constraints");
  }
  for (std::string_view key : {"background", "audio", "prediction"}) {
    const bj::value* v = body.find(key);
    if (present(v) && !(v->is_bool() && !v->get_bool())) return unsupported_feature(key);
  }
  // Only an "n" in integer notation counts; 2.0 parses as a double and passes.
  if (const bj::value* n = body.find("n")) {
    const bool other_than_one = (n->is_int64() && n->get_int64() >= 0 && n->get_int64() != 1) ||
                                (n->is_uint64() && n->get_uint64() != 1);
    if (other_than_one) return unsupported_feature("multiple choices (n > 1)");
  }
  return {};
}

// A "configuration_update" input item restates settings mid-session; its
// members are treated as the same top-level members are. Those a converted
// request never carries (reasoning, among others) go with the item; those
// no conversion can carry are refused with the same messages. A member the
// converted request would carry or follow is refused as well: whether it or
// the top-level member holds cannot be told, and neither may be lost.
Result<void> check_configuration_updates(const ClientBody& body) {
  const bj::value* input = body.find("input");
  const bj::array* items = input ? input->if_array() : nullptr;
  if (!items) return {};
  for (const bj::value& item : *items) {
    if (text(item, "type") != kConfigurationUpdateItem) continue;
    const ClientBody settings(item.get_object());  // it has a "type": an object
    VANTREL_TRY_VOID(check_features(settings));
    for (std::string_view key : {"previous_response_id", "conversation"}) {
      if (present(settings.find(key))) {
        return unsupported_feature(
            "server-side conversation references; send the full input history");
      }
    }
    for (std::string_view key :
         {"instructions", "input", "stream", "temperature", "top_p", "max_output_tokens",
          "max_completion_tokens", "max_tokens", "stop", "stop_sequences", "tools", "tool_choice",
          "parallel_tool_calls", "response_format"}) {
      if (present(settings.find(key)))
        return unsupported_feature(fmt::format("{} in configuration_update", key));
    }
    const bj::value* format = find_nested(settings, "text", "format");
    if (present(format) && text(*format, "type") != "text") {
      return unsupported_feature("text.format in configuration_update");
    }
  }
  return {};
}

Result<void> convert_stop(const ClientBody& body, Protocol target, bj::object& out) {
  const bj::value* source = body.find("stop_sequences");
  if (!source) source = body.find("stop");
  if (!present(source)) return {};
  if (target == Protocol::Responses)
    return unsupported_feature("stop sequences on a Responses upstream");
  bj::value stop = source->is_string() ? bj::value(bj::array{*source}) : *source;
  out[target == Protocol::Messages ? "stop_sequences" : "stop"] = std::move(stop);
  return {};
}

Result<void> convert_structured_output(const ClientBody& body, Protocol client, Protocol target,
                                       bj::object& out) {
  const bj::value* format = client == Protocol::Responses ? find_nested(body, "text", "format")
                                                          : body.find("response_format");
  if (!format) return {};
  std::string_view type = text(*format, "type");
  if (type == "text") return {};
  if (target == Protocol::Messages) {
    return unsupported_feature("structured output constraints on a Messages upstream");
  }
  const bool json_schema = type == "json_schema";
  if (target == Protocol::Responses) {
    bj::value converted = *format;
    if (json_schema) {
      // The chat form nests the schema; the responses form is flat.
      const bj::value* nested = json::find(format->get_object(), "json_schema");
      if (!present(nested)) {
        converted = bj::object{};
      } else if (nested->is_object()) {
        converted = *nested;
      } else {
        return fail("Structured output json_schema must be an object");
      }
      converted.get_object()["type"] = "json_schema";
    }
    out["text"] = bj::object{{"format", std::move(converted)}};
    return {};
  }
  bj::value converted = *format;
  if (json_schema) {
    bj::object flat = format->get_object();
    flat.erase("type");
    converted = bj::object{{"type", "json_schema"}, {"json_schema", std::move(flat)}};
  }
  out["response_format"] = std::move(converted);
  return {};
}

void copy_if_present(const ClientBody& body, std::string_view key, bj::object& out) {
  if (const bj::value* v = body.find(key); present(v)) out[sv(key)] = *v;
}

// Room for a converted conversation written at once. One of many small
// turns, the largest beside the document it is written from, would
// otherwise be copied whenever its text doubles: twice its size at the last
// copy. A turn's converted form takes some dozens of bytes besides its
// texts, a conversation kept as text about its own size again; room never
// written costs no memory once it spans whole pages.
std::size_t conversation_room(const ClientBody& body, Protocol client) {
  constexpr std::size_t kPerTurn = 96;
  if (const json::ArrayText* kept = body.kept_messages())
    return kept->text().size() + kept->text().size() / 4;
  const bj::value* turns = body.find(client == Protocol::Responses ? "input" : "messages");
  const bj::array* list = turns ? turns->if_array() : nullptr;
  return list ? kPerTurn * list->size() : 0;
}

// Reads the conversation of `body` and writes it for `upstream` into `out`,
// each message as soon as it is read; returns the system blocks of a
// messages target (empty when none). A message that cannot be read fails
// the conversion even after an earlier one could not be written: every
// message is read first, as if the whole conversation were read before any
// of it is written.
Result<std::string> write_conversation(const ClientBody& body, Protocol client, Protocol upstream,
                                       std::string& out) {
  out.reserve(out.size() + conversation_room(body, client));
  ConversationWriter writer(upstream, out);
  std::optional<Error> refused;
  VANTREL_TRY_VOID(read_messages(body, client, [&](Message&& message) -> Result<void> {
    if (refused) return {};
    if (auto added = writer.add(message); !added) refused = std::move(added.error());
    return {};
  }));
  if (refused) return fail(std::move(*refused));
  writer.finish();
  return std::move(writer).take_system();
}

Result<ConvertedRequest> convert_across(const bj::object& client_body,
                                        const json::ArrayText* messages, Protocol client,
                                        Protocol upstream, std::string_view model) {
  ConvertedRequest result;
  ClientBody body(client_body, messages);
  if (client == Protocol::Responses) VANTREL_TRY_VOID(flatten_namespaces(body, result.tool_map));
  VANTREL_TRY_VOID(check_features(body));
  if (client == Protocol::Responses) VANTREL_TRY_VOID(check_configuration_updates(body));

  // The conversation is written into the body's text as it is read; the
  // members that sort before it are written first, the others gathered here
  // and written after it.
  json::ObjectText& out = result.body;
  bj::object rest;
  const std::string_view conversation_key = upstream == Protocol::Responses ? "input" : "messages";
  for (std::string_view key : {"max_output_tokens", "max_completion_tokens", "max_tokens"}) {
    if (const bj::value* limit = body.find(key); present(limit)) {
      const std::string_view limit_key =
          upstream == Protocol::Responses ? "max_output_tokens" : "max_tokens";
      if (limit_key < conversation_key) {
        out.set(limit_key, *limit);
      } else {
        rest[sv(limit_key)] = *limit;
      }
      break;
    }
  }
  const std::string system =
      VANTREL_TRY(write_conversation(body, client, upstream, out.open(conversation_key)));
  out.close();

  rest["model"] = sv(model);
  const bj::value* stream = body.find("stream");
  const bool streamed = stream && stream->is_bool() && stream->get_bool();
  rest["stream"] = streamed;
  copy_if_present(body, "temperature", rest);
  copy_if_present(body, "top_p", rest);
  VANTREL_TRY_VOID(convert_stop(body, upstream, rest));
  std::string tools;
  VANTREL_TRY_VOID(convert_tools(body, client, upstream, result.tool_map, tools));
  VANTREL_TRY_VOID(convert_tool_choice(body, client, upstream, rest));
  convert_parallel_tool_calls(body, upstream, rest);
  VANTREL_TRY_VOID(convert_structured_output(body, client, upstream, rest));
  if (upstream == Protocol::ChatCompletions && streamed) {
    rest["stream_options"] = bj::object{{"include_usage", true}};
  }
  if (upstream == Protocol::Responses) rest["store"] = false;

  for (const bj::key_value_pair* member : json::SortedMembers(rest)) {
    out.set(std::string_view(member->key().data(), member->key().size()), member->value());
  }
  // Set last, in this order, these two texts move past nothing but the few
  // small members that sort after them.
  if (!system.empty()) out.set_text("system", system);
  if (!tools.empty()) out.set_text("tools", tools);
  return result;
}

// `object` written whole with its "model" replaced by `model`, and the
// "messages" kept as text, when given, in place of its own.
ConvertedRequest same_protocol(const bj::object& object, const json::ArrayText* messages,
                               std::string_view model) {
  constexpr std::string_view kMessages = "messages";
  constexpr std::string_view kModel = "model";
  ConvertedRequest same;
  json::ObjectText& out = same.body;
  // Each written where the object's own member is, or where it sorts when
  // there is none ("messages" before "model"); none: everything left.
  bool messages_due = messages != nullptr;
  bool model_due = true;
  const auto write_due = [&](std::optional<std::string_view> next_key) {
    if (messages_due && (!next_key || *next_key >= kMessages)) {
      out.open(kMessages) += messages->text();
      out.close();
      messages_due = false;
    }
    if (model_due && (!next_key || *next_key >= kModel)) {
      json::write_string(out.open(kModel), model);
      out.close();
      model_due = false;
    }
  };
  for (const bj::key_value_pair* member : json::SortedMembers(object)) {
    const std::string_view key(member->key().data(), member->key().size());
    write_due(key);
    if (key == kModel || (messages && key == kMessages)) continue;
    json::write_to(out.open(key), member->value());
    out.close();
  }
  write_due(std::nullopt);
  return same;
}

}  // namespace

Result<ConvertedRequest> convert_request(const bj::value& body, Protocol client, Protocol upstream,
                                         std::string_view model, const json::ArrayText* messages) {
  const bj::object empty;
  const bj::object* object = body.is_null() ? &empty : body.if_object();
  if (!object) return fail("Request body must be a JSON object");
  if (client == upstream) return same_protocol(*object, messages, model);
  return convert_across(*object, messages, client, upstream, model);
}

}  // namespace vantrel::protocol::request
