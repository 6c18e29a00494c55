#pragma once
// The wire protocols that agents and upstreams speak, the client-shaped error
// body of each, and the two refusal texts shared by every conversion step.
//
// Everything here is a pure function of its arguments and safe to call from
// any thread.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::protocol {

namespace bj = boost::json;

// Compared for equality only; a request is converted exactly when the
// client's and the upstream's protocols differ.
enum class Protocol : std::uint8_t {
  ChatCompletions,  // OpenAI-style "/v1/chat/completions"
  Responses,        // OpenAI-style "/v1/responses"
  Messages,         // Anthropic-style "/v1/messages"
};

// Parses an API-type string of a provider or model, or a gateway route name.
// The comparison is exact and case-sensitive, without trimming; the empty
// text means chat completions. Fails with "Unsupported API protocol: {}"
// quoting the text as passed.
[[nodiscard]] Result<Protocol> parse(std::string_view text);

// The error body an agent of `client` understands, carrying `message`
// verbatim. The caller picks the HTTP status. Never fails.
bj::value error(Protocol client, std::string_view message);

// The member `key` of `value` when `value` is an object and the member a
// string; the empty text otherwise. The view borrows from `value`.
std::string_view text(const bj::value& value, std::string_view key);

// The elements of the member `key` when `value` is an object and the member
// an array; the empty list otherwise. The span borrows from `value`.
std::span<const bj::value> array(const bj::value& value, std::string_view key);

// "Cross-protocol conversion does not support {feature}. ..." for what the
// target protocol cannot express.
std::string unsupported_feature_message(std::string_view feature);
// "Missing {field} in protocol content" for a required member left out.
std::string missing_field_message(std::string_view field);

// The two texts above as failures, ready to return from any Result<T>.
inline std::unexpected<Error> unsupported_feature(std::string_view feature) {
  return fail(unsupported_feature_message(feature));
}
inline std::unexpected<Error> missing_field(std::string_view field) {
  return fail(missing_field_message(field));
}

}  // namespace vantrel::protocol
