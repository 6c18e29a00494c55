/*
 * Judges a test answer and words the failure. The body is parsed once; if it shows model output in
 * one of the accepted shapes, the result is success. Otherwise the error member or the whole body
 * becomes text, has the key removed, is cut to length and is put under a headline. The shape
 * checks read members through a lookup that yields null for whatever is absent, so they need no
 * checks of their own for odd structures.
 */
#include "provider_test/validate.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "config/text.hpp"
#include "provider_test/pretty_json.hpp"
#include "provider_test/status_line.hpp"

namespace vantrel::provider_test {
namespace bj = boost::json;
namespace {

constexpr std::size_t kExcerptChars = 4'000;

// Member `key` of `value`, or null when `value` is no object or lacks it.
const bj::value& at(const bj::value& value, std::string_view key) {
  // Sharing one static null lets lookups be chained: a missing "usage" gives null, and looking up
  // a member of that gives null again. Other results point into the argument, which must outlive
  // them.
  static const bj::value kNull;
  const auto* object = value.if_object();
  if (!object) return kNull;
  const bj::value* member = json::find(*object, key);
  return member ? *member : kNull;
}

bool is(const bj::value& value, std::string_view text) {
  const auto* s = value.if_string();
  return s && std::string_view(*s) == text;
}

bool has_text(const bj::value& value) {
  const auto* s = value.if_string();
  return s && !config::trim(std::string_view(*s)).empty();
}

// A whole number of at least 1; fractions and negatives do not count.
bool positive_integer(const bj::value& value) {
  // Boost.JSON keeps parsed integers as int64 when they fit and as uint64 above that, so both
  // kinds are tried. A number written as 1.0 is a double and does not count.
  if (const auto* u = value.if_uint64()) return *u >= 1;
  if (const auto* i = value.if_int64()) return *i >= 1;
  return false;
}

const bj::array* non_empty_array(const bj::value& value) {
  const auto* array = value.if_array();
  return array && !array->empty() ? array : nullptr;
}

// An element of `parts` (when an array) whose `text` or `thinking` has text.
bool any_part_has_text(const bj::value& parts) {
  const auto* array = parts.if_array();
  if (!array) return false;
  for (const auto& part : *array) {
    if (has_text(at(part, "text")) || has_text(at(part, "thinking"))) return true;
  }
  return false;
}

bool chat_output(const bj::value& value) {
  const auto* choices = non_empty_array(at(value, "choices"));
  if (!choices) return false;
  for (const auto& choice : *choices) {
    const auto& message = at(choice, "message");
    const auto& content = at(message, "content");
    // Content may be a plain string or a list of parts, so both forms are tried.
    if (has_text(content) || any_part_has_text(content)) return true;
    if (has_text(at(message, "reasoning_content")) || has_text(at(message, "reasoning")))
      return true;
    // The model spent its few tokens before writing visible text.
    if (is(at(choice, "finish_reason"), "length") && is(at(message, "role"), "assistant") &&
        positive_integer(at(at(value, "usage"), "completion_tokens"))) {
      return true;
    }
  }
  return false;
}

bool messages_output(const bj::value& value) {
  return non_empty_array(at(value, "content")) && any_part_has_text(at(value, "content"));
}

// Content is not looked at: an empty list passes when the stop reason is "max_tokens" and, say, 16
// output tokens were counted.
bool messages_cut_short(const bj::value& value) {
  return is(at(value, "type"), "message") && is(at(value, "stop_reason"), "max_tokens") &&
         positive_integer(at(at(value, "usage"), "output_tokens"));
}

bool responses_output(const bj::value& value) {
  const auto* output = non_empty_array(at(value, "output"));
  if (!output) return false;
  for (const auto& item : *output) {
    // A reasoning item counts even without readable text, whereas a message item needs some.
    if (is(at(item, "type"), "reasoning")) return true;
    if (is(at(item, "type"), "message") && any_part_has_text(at(item, "content"))) return true;
  }
  return false;
}

bool succeeded(std::uint16_t status, const bj::value& value) {
  // Tested before the status, so a 200 answer carrying an error object still fails. An explicit
  // "error": null counts as no error.
  if (!at(value, "error").is_null()) return false;
  if (is(at(value, "type"), "error")) return false;
  if (status < 200 || status > 299 || is(at(value, "status"), "failed")) return false;
  // The shapes are tried in turn whatever protocol the request used, as the caller does not pass
  // it in.
  return chat_output(value) || messages_output(value) || messages_cut_short(value) ||
         responses_output(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at the same position forever.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  // Any hit moves the position past a non-empty pattern, so 0 here means nothing was found and the
  // text can stay as it is.
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::string redact_key(std::string text, const std::optional<std::string>& key) {
  if (!key) return text;
  const std::string_view trimmed = config::trim(*key);
  if (trimmed.empty()) return text;
  replace_all(text, trimmed, "[REDACTED]");
  // A key holding a quote, a backslash or a control character shows up
  // escaped in a JSON excerpt.
  std::string escaped;
  json::write_string(escaped, trimmed);
  // Drops the quotes the writer puts around the string. The key a"b is written as "a\"b", which
  // leaves a\"b to search for.
  std::string_view inner = std::string_view(escaped).substr(1, escaped.size() - 2);
  if (inner != trimmed) replace_all(text, inner, "[REDACTED]");
  return text;
}

Result<void> validate(std::uint16_t status, std::string_view body,
                      const std::optional<std::string>& key) {
  auto parsed = json::parse(body);
  if (parsed && succeeded(status, *parsed)) return {};

  std::string source;
  if (parsed) {
    // Without an error member, or with a null one, the whole document is shown instead.
    const auto& error = at(*parsed, "error");
    source = pretty_json(error.is_null() ? *parsed : error);
  } else {
    source = utf8::lossy(body);
  }
  // The key must be replaced before the cut. In the other order, a key lying across the 4,000
  // character limit would lose its end, no longer match, and leave its first part in the message.
  std::string excerpt(utf8::prefix(redact_key(std::move(source), key), kExcerptChars));
  if (config::trim(excerpt).empty()) excerpt = "Empty response body";
  std::string headline = status >= 200 && status <= 299
                             ? "Provider returned an API error or invalid model response"
                             : fmt::format("Provider returned HTTP {}", status_line(status));
  return failf("{}\n{}", headline, excerpt);
}

}  // namespace vantrel::provider_test
