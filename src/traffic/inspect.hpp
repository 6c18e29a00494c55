#pragma once
// Request inspection: what routing and session stickiness read out of an
// agent's request before each attempt chooses a model.
//
// The functions do not know the client protocol: they look for the members
// that chat completions, responses and messages bodies use and take whichever
// are present. All are pure and never fail; a body that is not an object
// simply has no features. Walks over the body recurse at most as deep as the
// body was parsed (`json::parse` bounds it).

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "common/array_text.hpp"
#include "router/input/route_preview_input.hpp"
#include "traffic/headers.hpp"

namespace vantrel::traffic {

namespace bj = boost::json;

// Characters (Unicode scalar values) kept of one collected text, separating
// spaces included; bounds what the classifier reads however long the
// conversation.
inline constexpr std::uint64_t kTextBudget = 4000;
// `collect_text` reads values up to this depth below the one it is given.
inline constexpr std::uint32_t kMaxTextDepth = 8;

// The routing features of one request arriving on `endpoint`
// ("chat/completions", "responses" or "messages"). `messages`, when given,
// is the body's "messages" member kept as text (the body has none of its
// own); the features are those of the body with that member.
router::RoutePreviewInput inspect_request(const bj::value& body, std::string_view endpoint,
                                          const json::ArrayText* messages = nullptr);

// The conversation key the gateway remembers a route under: the header
// "x-vantrel-session-id" when it is visible text (even empty), else the body's
// "/metadata/user_id", "conversation", "prompt_cache_key" or
// "previous_response_id", the first that is a string.
std::optional<std::string> session_id(const HeaderMap& headers, const bj::value& body);

// Appends the text of a content value to `out`: strings whole, and the
// "text" of parts typed "text" or "input_text"; texts are separated by one
// space. Every character and separator takes one from `remaining`, and
// collection stops when it reaches 0 (a string may be cut). `depth` is the
// depth of `value`; nothing deeper than kMaxTextDepth is read.
void collect_text(const bj::value& value, std::string& out, std::uint64_t& remaining,
                  std::uint32_t depth);

// Whether `value` holds an image part ("image", "image_url" or
// "input_image"), searching arrays and the "content" of objects.
bool has_image_content(const bj::value& value);

namespace estimate_request_tokens {

// A size measure of a JSON value for the token estimate: 1 per ASCII
// character, 4 per other character, 4 per number, boolean or null, 4096 per
// image part (its data not looked at), plus the byte length of object keys.
std::uint64_t units(const bj::value& value);

// The request's estimated context tokens: the units of its "messages",
// "input", "instructions", "system", "tools" and "prompt", divided by 4 and
// rounded up, at least 1. `kept_messages`, when given, is the units of
// "messages" kept apart from the body.
std::uint64_t estimate(const bj::value& body,
                       std::optional<std::uint64_t> kept_messages = std::nullopt);

}  // namespace estimate_request_tokens

}  // namespace vantrel::traffic
