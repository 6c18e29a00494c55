/*
 * Turns protocol names into Protocol values, builds error bodies in the client's format, and reads
 * string and array members from JSON. The look-ups return empty views instead of failing, so a
 * missing member, one of the wrong type and an empty one look alike to callers. Those views point
 * into the JSON value and hold only while it lives unchanged.
 */
#include "protocol/protocol.hpp"

#include <boost/json/object.hpp>

namespace vantrel::protocol {

// Matching is exact and case-sensitive: "Responses" fails, while empty text selects
// ChatCompletions.
Result<Protocol> parse(std::string_view text) {
  if (text.empty() || text == "chat_completions" || text == "chat/completions") {
    return Protocol::ChatCompletions;
  }
  if (text == "responses") return Protocol::Responses;
  if (text == "messages") return Protocol::Messages;
  return failf("Unsupported API protocol: {}", text);
}

bj::value error(Protocol client, std::string_view message) {
  // m only borrows the message; the JSON built from it holds its own copy.
  bj::string_view m(message.data(), message.size());
  if (client == Protocol::Messages) {
    return bj::object{{"type", "error"},
                      {"error", bj::object{{"type", "api_error"}, {"message", m}}}};
  }
  return bj::object{
      {"error",
       bj::object{{"code", "protocol_error"}, {"message", m}, {"type", "vantrel_proxy_error"}}}};
}

std::string_view text(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  if (!object) return {};
  const bj::value* member = object->if_contains(bj::string_view(key.data(), key.size()));
  if (!member) return {};
  const bj::string* s = member->if_string();
  if (!s) return {};
  return std::string_view(s->data(), s->size());
}

std::span<const bj::value> array(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  if (!object) return {};
  const bj::value* member = object->if_contains(bj::string_view(key.data(), key.size()));
  if (!member) return {};
  const bj::array* a = member->if_array();
  if (!a) return {};
  // Elements are not checked and may be of mixed kinds.
  return std::span<const bj::value>(a->data(), a->size());
}

std::string unsupported_feature_message(std::string_view feature) {
  return fmt::format(
      "Cross-protocol conversion does not support {}. Use a model with the client's native API "
      "for this feature.",
      feature);
}

std::string missing_field_message(std::string_view field) {
  return fmt::format("Missing {} in protocol content", field);
}

}  // namespace vantrel::protocol
