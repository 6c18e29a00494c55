#include "protocol/request/convert_request.hpp"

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

Result<ConvertedRequest> convert_across(const bj::object& client_body, Protocol client,
                                        Protocol upstream, std::string_view model) {
  ConvertedRequest result;
  ClientBody body(client_body);
  if (client == Protocol::Responses) VANTREL_TRY_VOID(flatten_namespaces(body, result.tool_map));
  VANTREL_TRY_VOID(check_features(body));
  if (client == Protocol::Responses) VANTREL_TRY_VOID(check_configuration_updates(body));
  std::vector<Message> messages = VANTREL_TRY(read_messages(body, client));
  EncodedMessages encoded = VANTREL_TRY(encode_messages(messages, upstream));
  messages.clear();

  bj::object& out = result.body;
  out["model"] = sv(model);
  const bj::value* stream = body.find("stream");
  const bool streamed = stream && stream->is_bool() && stream->get_bool();
  out["stream"] = streamed;
  out[upstream == Protocol::Responses ? "input" : "messages"] = std::move(encoded.conversation);
  if (!encoded.system.empty()) out["system"] = std::move(encoded.system);

  copy_if_present(body, "temperature", out);
  copy_if_present(body, "top_p", out);
  for (std::string_view key : {"max_output_tokens", "max_completion_tokens", "max_tokens"}) {
    if (const bj::value* limit = body.find(key); present(limit)) {
      out[upstream == Protocol::Responses ? "max_output_tokens" : "max_tokens"] = *limit;
      break;
    }
  }
  VANTREL_TRY_VOID(convert_stop(body, upstream, out));
  VANTREL_TRY_VOID(convert_tools(body, client, upstream, result.tool_map, out));
  VANTREL_TRY_VOID(convert_tool_choice(body, client, upstream, out));
  convert_parallel_tool_calls(body, upstream, out);
  VANTREL_TRY_VOID(convert_structured_output(body, client, upstream, out));
  if (upstream == Protocol::ChatCompletions && streamed) {
    out["stream_options"] = bj::object{{"include_usage", true}};
  }
  if (upstream == Protocol::Responses) out["store"] = false;
  return result;
}

}  // namespace

Result<ConvertedRequest> convert_request(const bj::value& body, Protocol client, Protocol upstream,
                                         std::string_view model) {
  const bj::object empty;
  const bj::object* object = body.is_null() ? &empty : body.if_object();
  if (!object) return fail("Request body must be a JSON object");
  if (client == upstream) {
    ConvertedRequest same{*object, {}};
    same.body["model"] = sv(model);
    return same;
  }
  return convert_across(*object, client, upstream, model);
}

}  // namespace vantrel::protocol::request
