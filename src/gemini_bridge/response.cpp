// Chat-completions answer -> Gemini generate-content response.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string_view>

#include "common/json.hpp"
#include "gemini_bridge/gemini_bridge.hpp"

namespace vantrel::gemini_bridge {
namespace {

// Accepts null and non-objects and returns null for both, so lookups can be chained, as from
// `choice` to `message` to `content`, with no check between them.
const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v) return nullptr;
  const bj::object* object = v->if_object();
  return object ? json::find(*object, key) : nullptr;
}

const bj::value* member(const bj::value& v, std::string_view key) {
  return member(&v, key);
}

// Keeps the key in the answer with a JSON null instead of leaving it out.
bj::value copy_or_null(const bj::value* v) {
  return v ? *v : bj::value(nullptr);
}

// Gemini knows fewer reasons than chat completions; a finished tool turn is
// an ordinary stop there.
const char* finish_reason(const bj::value* reason) {
  // Everything else, "tool_calls" and a missing or non-string reason included, falls through to
  // "STOP".
  if (reason && reason->is_string()) {
    if (reason->get_string() == "content_filter") return "SAFETY";
    if (reason->get_string() == "length") return "MAX_TOKENS";
  }
  return "STOP";
}

}  // namespace

Result<bj::value> response(const bj::value& answer) {
  boost::system::error_code ec;
  // Only the first choice is converted. With `ec` given, a missing path yields null instead of
  // throwing.
  const bj::value* choice = answer.find_pointer("/choices/0", ec);
  if (!choice) return fail("Upstream returned no completion");
  const bj::value* message = member(choice, "message");

  bj::array parts;
  // Content that is null, as in a turn made only of tool calls, or an array adds no text part;
  // text comes before calls.
  if (const bj::value* content = member(message, "content"); content && content->is_string()) {
    parts.push_back(bj::object{{"text", *content}});
  }
  if (const bj::value* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const bj::value& call : calls->get_array()) {
      const bj::value* function = member(call, "function");
      const bj::value* arguments = member(function, "arguments");
      std::string_view text = "{}";
      if (arguments && arguments->is_string()) {
        text = std::string_view(arguments->get_string().data(), arguments->get_string().size());
      }
      // Chat completions carry arguments as JSON text while Gemini takes a value, so the text
      // {"n":1} becomes an object whose `n` is 1. Absent or non-string arguments become an empty
      // object; one unreadable text fails the whole response.
      bj::value args = VANTREL_TRY(json::parse(text));
      parts.push_back(
          bj::object{{"functionCall", bj::object{
                                          {"id", copy_or_null(member(call, "id"))},
                                          {"name", copy_or_null(member(function, "name"))},
                                          {"args", std::move(args)},
                                      }}});
    }
  }

  // An answer without `usage` still gets all three counts, each null.
  const bj::value* usage = member(answer, "usage");
  return bj::object{
      {"candidates", bj::array{bj::object{
                         {"index", 0},
                         {"content", bj::object{{"role", "model"}, {"parts", std::move(parts)}}},
                         {"finishReason", finish_reason(member(choice, "finish_reason"))},
                     }}},
      {"usageMetadata",
       bj::object{
           {"promptTokenCount", copy_or_null(member(usage, "prompt_tokens"))},
           {"candidatesTokenCount", copy_or_null(member(usage, "completion_tokens"))},
           {"totalTokenCount", copy_or_null(member(usage, "total_tokens"))},
       }},
  };
}

}  // namespace vantrel::gemini_bridge
