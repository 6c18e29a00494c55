// Request-level members of a converted body and the order of refusals.

#include "protocol/request/convert_request.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

// A case's expected text is the entire output, either the written body or a refusal, so a member
// that is added, lost or renamed breaks it. The members of each object in these texts stand in
// alphabetical order, and a new case has to follow that.
struct Case {
  P client;
  P target;
  const char* body;
  // Owned text rather than a pointer, because refusal texts are put together at run time while the
  // bodies are literals.
  std::string expected;
};

// Converts each body and compares the result as one string, so success and refusal go through the
// same check. EXPECT_EQ lets the remaining cases run after a mismatch, and the appended protocol
// names and body tell which row failed.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.body, c.client, c.target), c.expected)
        << name(c.client) << " -> " << name(c.target) << " " << c.body;
  }
}

// A feature the target can't express is refused, not silently dropped, unless its value asks for
// nothing. False, null and "n" equal to 1 ask for nothing. Truthiness isn't the test: the string
// "false" for "background" and a bare true for "audio" are both refused.
TEST(ConvertRequest, FeatureChecks) {
  // For "n", 0 and 2 are refused, and so is 18446744073709551615, which doesn't fit a signed
  // 64-bit integer, so reading it as signed alone would miss it. The value -3 passes. In
  // "output_config" an empty "format" object already counts as a constraint, while a null one
  // doesn't, and "effort" is left out of the result.
  run({
      {P::ChatCompletions, P::Messages, R"({"background":false,"audio":null,"n":1})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::ChatCompletions, P::Messages, R"({"background":true})",
       refusal(unsupported("background"))},
      {P::ChatCompletions, P::Messages, R"({"background":"false"})",
       refusal(unsupported("background"))},
      {P::ChatCompletions, P::Responses, R"({"audio":{"voice":"alloy"}})",
       refusal(unsupported("audio"))},
      {P::ChatCompletions, P::Responses, R"({"audio":true})", refusal(unsupported("audio"))},
      {P::ChatCompletions, P::Messages, R"({"prediction":{"type":"content"}})",
       refusal(unsupported("prediction"))},
      {P::ChatCompletions, P::Messages, R"({"n":2})",
       refusal(unsupported("multiple choices (n > 1)"))},
      {P::ChatCompletions, P::Messages, R"({"n":0})",
       refusal(unsupported("multiple choices (n > 1)"))},
      {P::ChatCompletions, P::Messages, R"({"n":18446744073709551615})",
       refusal(unsupported("multiple choices (n > 1)"))},
      // Only integer notation counts, and "n" is never carried.
      {P::ChatCompletions, P::Messages, R"({"n":2.0})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::ChatCompletions, P::Messages, R"({"n":2e0})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::ChatCompletions, P::Messages, R"({"n":-3})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::ChatCompletions, P::Messages, R"({"n":"2"})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::Messages, P::ChatCompletions, R"({"output_config":{"format":{"type":"json_schema"}}})",
       refusal(unsupported("Messages structured output constraints"))},
      {P::Messages, P::Responses, R"({"output_config":{"format":{}}})",
       refusal(unsupported("Messages structured output constraints"))},
      {P::Messages, P::Responses, R"({"output_config":{"effort":"high","format":null}})",
       R"({"input":[],"model":"up","store":false,"stream":false})"},
  });
}

// "stream" is written for every body here, even when the client sent none. Only the JSON boolean
// true turns it on: the string "true" and the number 1 both give false.
TEST(ConvertRequest, StreamAndSamplingMembers) {
  // A streaming chat body gets "stream_options" with "include_usage", and the client's own
  // "stream_options" isn't copied. A Responses body gets "store" false even if the client asked
  // for true. "temperature" and "top_p" are copied without a type check, so "warm" comes through,
  // but nulls are left out. Toward Messages, "frequency_penalty", "seed" and "user" are dropped.
  run({
      {P::Messages, P::ChatCompletions, R"({"stream":true})",
       R"({"messages":[],"model":"up","stream":true,"stream_options":{"include_usage":true}})"},
      {P::Messages, P::ChatCompletions, R"({"stream":false,"stream_options":{"x":1}})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::Messages, P::ChatCompletions, R"({"stream":"true"})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::ChatCompletions, P::Messages, R"({"stream":1})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::ChatCompletions, P::Responses, R"({"stream":true,"store":true})",
       R"({"input":[],"model":"up","store":false,"stream":true})"},
      {P::ChatCompletions, P::Messages,
       R"({"temperature":"warm","top_p":1,"frequency_penalty":1,"seed":3,"user":"u"})",
       R"({"messages":[],"model":"up","stream":false,"temperature":"warm","top_p":1})"},
      {P::ChatCompletions, P::Messages, R"({"temperature":null,"top_p":null})",
       R"({"messages":[],"model":"up","stream":false})"},
  });
}

// The limit has several names on the client side but is written once, under the target's own name:
// "max_tokens" for Chat and Messages, "max_output_tokens" for Responses. With no limit in the body
// none is made up, not even for a Messages target.
TEST(ConvertRequest, OutputTokenLimit) {
  // A null doesn't end the search: with "max_output_tokens" null and "max_tokens" 300, the result
  // is 300. When a Responses client sends 10, 20 and 30 under three names, "max_output_tokens"
  // wins and 10 is written. The value isn't checked, so "lots" is passed on as it is.
  run({
      {P::ChatCompletions, P::Messages, R"({"max_completion_tokens":500,"max_tokens":null})",
       R"({"max_tokens":500,"messages":[],"model":"up","stream":false})"},
      {P::ChatCompletions, P::Responses, R"({"max_completion_tokens":500,"max_tokens":null})",
       R"({"input":[],"max_output_tokens":500,"model":"up","store":false,"stream":false})"},
      {P::Responses, P::Messages, R"({"max_output_tokens":null,"max_tokens":300})",
       R"({"max_tokens":300,"messages":[],"model":"up","stream":false})"},
      {P::Responses, P::ChatCompletions,
       R"({"max_output_tokens":10,"max_completion_tokens":20,"max_tokens":30})",
       R"({"max_tokens":10,"messages":[],"model":"up","stream":false})"},
      {P::Messages, P::Responses, R"({"max_tokens":"lots"})",
       R"({"input":[],"max_output_tokens":"lots","model":"up","store":false,"stream":false})"},
      {P::ChatCompletions, P::Messages, R"({})", R"({"messages":[],"model":"up","stream":false})"},
  });
}

// A single string is wrapped, so "END" becomes ["END"], and arrays are copied. Other types such as
// 7 are carried unwrapped. A Responses upstream refuses stop sequences, and an empty list is
// enough to trigger that.
TEST(ConvertRequest, StopSequences) {
  // For a Messages client "stop" is a fallback that counts only when "stop_sequences" is missing
  // altogether. A null "stop_sequences" still hides "stop":"x", and nothing is written. This
  // differs from the token limit, where a null lets the next name take over.
  run({
      {P::ChatCompletions, P::Messages, R"({"stop":"END"})",
       R"({"messages":[],"model":"up","stop_sequences":["END"],"stream":false})"},
      {P::Messages, P::ChatCompletions, R"({"stop_sequences":["a","b"]})",
       R"({"messages":[],"model":"up","stop":["a","b"],"stream":false})"},
      {P::ChatCompletions, P::Messages, R"({"stop":null})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::Messages, P::ChatCompletions, R"({"stop_sequences":null,"stop":"x"})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::Messages, P::ChatCompletions, R"({"stop":"x"})",
       R"({"messages":[],"model":"up","stop":["x"],"stream":false})"},
      {P::ChatCompletions, P::Messages, R"({"stop":7})",
       R"({"messages":[],"model":"up","stop_sequences":7,"stream":false})"},
      {P::ChatCompletions, P::Responses, R"({"stop":["x"]})",
       refusal(unsupported("stop sequences on a Responses upstream"))},
      {P::Messages, P::Responses, R"({"stop_sequences":[]})",
       refusal(unsupported("stop sequences on a Responses upstream"))},
  });
}

// Chat nests the schema members under "json_schema", while Responses keeps them flat beside "type"
// in "text.format". Conversion therefore lifts "name", "schema" and "strict" up one level, or
// pushes them down one on the way back. A format of type "text" adds no constraint and is dropped.
TEST(ConvertRequest, StructuredOutput) {
  // A null or missing "json_schema" leaves only the type in the result, but a string there is
  // refused. Toward Messages a chat client's "response_format" is refused even when it is null, so
  // presence decides. A Responses "text" object without "format", such as one holding only
  // "verbosity", is no constraint.
  run({
      {P::Messages, P::ChatCompletions, R"({"response_format":{"type":"text"}})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::Messages, P::ChatCompletions, R"({"response_format":{"type":"json_object"}})",
       R"({"messages":[],"model":"up","response_format":{"type":"json_object"},"stream":false})"},
      {P::ChatCompletions, P::Responses, R"({"response_format":{"type":"json_object"}})",
       R"({"input":[],"model":"up","store":false,"stream":false,"text":{"format":{"type":"json_object"}}})"},
      {P::ChatCompletions, P::Responses,
       R"({"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"},"strict":true}}})",
       R"({"input":[],"model":"up","store":false,"stream":false,"text":{"format":{"name":"n","schema":{"type":"object"},"strict":true,"type":"json_schema"}}})"},
      {P::Responses, P::ChatCompletions,
       R"({"text":{"format":{"type":"json_schema","name":"n","schema":{"type":"object"},"strict":true}}})",
       R"({"messages":[],"model":"up","response_format":{"json_schema":{"name":"n","schema":{"type":"object"},"strict":true},"type":"json_schema"},"stream":false})"},
      {P::ChatCompletions, P::Responses,
       R"({"response_format":{"type":"json_schema","json_schema":null}})",
       R"({"input":[],"model":"up","store":false,"stream":false,"text":{"format":{"type":"json_schema"}}})"},
      {P::ChatCompletions, P::Responses, R"({"response_format":{"type":"json_schema"}})",
       R"({"input":[],"model":"up","store":false,"stream":false,"text":{"format":{"type":"json_schema"}}})"},
      {P::ChatCompletions, P::Responses,
       R"({"response_format":{"type":"json_schema","json_schema":"schema"}})",
       refusal("Structured output json_schema must be an object")},
      {P::Responses, P::ChatCompletions, R"({"text":{"verbosity":"low"}})",
       R"({"messages":[],"model":"up","stream":false})"},
      // A responses client's format lives under "text"; its "response_format" means nothing.
      {P::Responses, P::Messages, R"({"response_format":{"type":"json_object"}})",
       R"({"messages":[],"model":"up","stream":false})"},
      {P::ChatCompletions, P::Messages, R"({"response_format":{"type":"json_object"}})",
       refusal(unsupported("structured output constraints on a Messages upstream"))},
      {P::ChatCompletions, P::Messages, R"({"response_format":null})",
       refusal(unsupported("structured output constraints on a Messages upstream"))},
      {P::Responses, P::Messages, R"({"text":{"format":{"type":"json_schema","schema":{}}}})",
       refusal(unsupported("structured output constraints on a Messages upstream"))},
  });
}

// The system string and the user's string content both come out as arrays with one text block, so
// plain strings and block lists share one output form.
TEST(ConvertRequest, MessagesSystemStringBecomesTheFirstChatMessage) {
  run({{P::Messages, P::ChatCompletions,
        R"({"system":"S","messages":[{"role":"user","content":"U"}]})",
        R"({"messages":[{"content":[{"text":"S","type":"text"}],"role":"system"},{"content":[{"text":"U","type":"text"}],"role":"user"}],"model":"up","stream":false})"}});
}

// Together the cases fix this order: Messages "output_config" format, "background", "audio",
// "prediction", "n", reading the messages, writing them, stop sequences, tools, "tool_choice", and
// last the output format. "background" also comes before "previous_response_id". Moving a step
// changes which message a client sees for a body with several problems, so a reordering shows up
// here.
TEST(ConvertRequest, RefusalsComeInStepOrder) {
  // Each body has two problems; the earlier step's message wins.
  run({
      {P::Messages, P::ChatCompletions, R"({"background":true,"output_config":{"format":{}}})",
       refusal(unsupported("Messages structured output constraints"))},
      {P::ChatCompletions, P::Messages, R"({"audio":{},"background":true})",
       refusal(unsupported("background"))},
      {P::ChatCompletions, P::Messages, R"({"prediction":{},"audio":{}})",
       refusal(unsupported("audio"))},
      {P::ChatCompletions, P::Messages, R"({"n":3,"prediction":{}})",
       refusal(unsupported("prediction"))},
      {P::ChatCompletions, P::Messages,
       R"({"messages":[{"role":"user","content":[{"type":"video"}]}],"n":3})",
       refusal(unsupported("multiple choices (n > 1)"))},
      {P::ChatCompletions, P::Responses,
       R"({"stop":"x","messages":[{"role":"user","content":[{"type":"video"}]}]})",
       refusal(unsupported("video"))},
      {P::Messages, P::Responses,
       R"({"stop_sequences":["x"],"messages":[{"role":"function","content":"x"}]})",
       refusal("Unsupported role: function")},
      // Each message is written as soon as it is read, yet a later message
      // that cannot be read still wins over an earlier one that cannot be
      // written: reading comes first.
      {P::ChatCompletions, P::Messages,
       R"({"messages":[{"role":"function","content":"x"},{"role":"user","content":[{"type":"video"}]}]})",
       refusal(unsupported("video"))},
      {P::Responses, P::ChatCompletions,
       R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"u"},{"type":"input_text","text":"t"}]},
                    {"type":"function_call_output","call_id":"c","output":[{"type":"input_image","image_url":"u"}]},
                    {"type":"function_call","name":"f"}]})",
       refusal(missing("call_id"))},
      {P::ChatCompletions, P::Responses, R"({"tools":[{"type":"x"}],"stop":"s"})",
       refusal(unsupported("stop sequences on a Responses upstream"))},
      {P::ChatCompletions, P::Messages, R"({"tool_choice":"sometimes","tools":[{"type":"x"}]})",
       refusal(unsupported("x"))},
      {P::ChatCompletions, P::Messages,
       R"({"response_format":{"type":"json_object"},"tool_choice":"sometimes"})",
       refusal(unsupported("this tool_choice"))},
      {P::Responses, P::Messages, R"({"previous_response_id":"r","background":true})",
       refusal(unsupported("background"))},
      {P::Messages, P::ChatCompletions,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":{}}]},
                                                      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"type":"url","url":"u"}}]}]}]})",
       refusal(unsupported("non-text tool results for this upstream"))},
  });
}

}  // namespace
}  // namespace vantrel::protocol::request
