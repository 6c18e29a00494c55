/*
 * Decodes upstream response bodies of the three protocols into the neutral Completion and checks
 * its outputs, finish reason and token counters, or the message of the refusal. The fixtures are
 * JSON text: one helper parses them, and a second one also expects decoding to succeed. Usage is
 * tested on its own, starting from given counters, because reading merges into what is already
 * there. The last test puts odd values into many places of a body and also renders each completion
 * that results, for every client protocol.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/json.hpp"
#include "protocol/response/completion.hpp"

namespace vantrel::protocol::response {
namespace {

// A fixture that does not parse is reported as a failure and replaced by null, so the test runs on
// and may report further failures that follow from the first.
bj::value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

using Text = Output::Text;
using Call = Output::ToolCall;

// The model passed here is the one the tests expect in the completion, whatever the body names. If
// the body is refused, the message is printed and an empty Completion is returned, so the caller
// can go on reading its fields.
Completion decode_ok(std::string_view body, Protocol upstream) {
  auto c = decode_response(J(body), upstream, "up-model");
  EXPECT_TRUE(c) << body << " -> " << (c ? "" : c.error().message());
  return c ? *c : Completion{};
}

// These are the values a completion has before any body is read. Two are created so that a
// constant id would be noticed, and regex_match must cover the whole id: "resp_" and 32 lowercase
// hex digits, with nothing after them.
TEST(CompletionCreate, FreshIdModelAndDefaults) {
  Completion a = Completion::create("m");
  Completion b = Completion::create("m");
  EXPECT_TRUE(std::regex_match(a.id, std::regex("resp_[0-9a-f]{32}"))) << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.model, "m");
  EXPECT_EQ(a.finish, "stop");
  EXPECT_TRUE(a.outputs.empty());
  EXPECT_EQ(a.usage, Usage{});
  // A lower bound instead of an exact value keeps the result independent of when the test runs,
  // yet still fails on a time left at zero.
  EXPECT_GT(a.created, 1'600'000'000);
}

// Every refusal names exactly what the client will read; none may throw on
// an odd shape.
TEST(DecodeResponse, BadBodiesGiveTheirMessages) {
  // The message is compared as a whole, including the empty end of texts such as "Unsupported
  // upstream output: ", which is what a missing type or one that is not a string gives.
  struct Case {
    Protocol upstream;
    const char* body;
    const char* message;
  };
  // An error member wins over usable choices, and it is quoted as compact JSON with sorted keys,
  // whether object, string or array. For tool calls the id and name are checked before the
  // arguments, so a call that lacks its id and has empty arguments is refused for the id.
  // Arguments must be a string holding exactly one JSON value: an object, an empty string, a
  // cut-off text and "1 2" all fail. In Responses the item's own "id" does not replace a missing
  // call_id.
  const Case cases[] = {
      {Protocol::ChatCompletions,
       R"({"error":{"type":"x","message":"boom"},"choices":[{"message":{"content":"hi"}}]})",
       R"(Upstream returned an error: {"message":"boom","type":"x"})"},
      {Protocol::Responses, R"({"error":"quota"})", R"(Upstream returned an error: "quota")"},
      {Protocol::Messages, R"({"error":[1,{"b":2,"a":1}]})",
       R"(Upstream returned an error: [1,{"a":1,"b":2}])"},
      {Protocol::ChatCompletions, R"({})", "Upstream returned no choices"},
      {Protocol::ChatCompletions, R"({"choices":[]})", "Upstream returned no choices"},
      {Protocol::ChatCompletions, R"({"choices":{}})", "Upstream returned no choices"},
      {Protocol::ChatCompletions, R"([1,2])", "Upstream returned no choices"},
      {Protocol::ChatCompletions, R"("text")", "Upstream returned no choices"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image_url"}]}}]})",
       "Unsupported upstream output content"},
      {Protocol::ChatCompletions, R"({"choices":[{"message":{"content":[7]}}]})",
       "Unsupported upstream output content"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})",
       "Upstream tool call is missing its ID or name"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":""}}]}}]})",
       "Upstream tool call is missing its ID or name"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":""}}]}}]})",
       "Upstream returned incomplete or invalid tool arguments"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":{"a":1}}}]}}]})",
       "Upstream returned incomplete or invalid tool arguments"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":"}}]}}]})",
       "Upstream returned incomplete or invalid tool arguments"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"1 2"}}]}}]})",
       "Upstream returned incomplete or invalid tool arguments"},
      {Protocol::Responses, R"({"status":"failed","output":[]})", "Upstream response failed"},
      {Protocol::Responses, R"({"output":[{"type":"web_search_call"}]})",
       "Unsupported upstream output: web_search_call"},
      {Protocol::Responses, R"({"output":[{"type":5}]})", "Unsupported upstream output: "},
      {Protocol::Responses, R"({"output":["x"]})", "Unsupported upstream output: "},
      {Protocol::Responses,
       R"({"output":[{"type":"message","content":[{"type":"output_audio"}]}]})",
       "Unsupported upstream content: output_audio"},
      {Protocol::Responses, R"({"output":[{"type":"message","content":[{}]}]})",
       "Unsupported upstream content: "},
      {Protocol::Responses,
       R"({"output":[{"type":"function_call","id":"fc_1","name":"f","arguments":"{}"}]})",
       "Upstream tool call is missing its ID or name"},
      {Protocol::Messages, R"({"content":[{"type":"image"}]})",
       "Unsupported upstream content: image"},
      {Protocol::Messages, R"({"content":[{"text":"a"}]})", "Unsupported upstream content: "},
      {Protocol::Messages, R"({"content":[{"type":"tool_use","id":"t","input":{}}]})",
       "Upstream tool call is missing its ID or name"},
  };
  for (const auto& c : cases) {
    auto result = decode_response(J(c.body), c.upstream, "m");
    // This has to be an ASSERT, since the next lines read the error, which exists only if decoding
    // failed. The first body that decodes therefore ends the test, and later cases are not run.
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message(), c.message) << c.body;
    EXPECT_EQ(result.error().lines().size(), 1u) << c.body;
  }
}

// An error of null counts as no error. Chat Completions needs at least one choice, but the other
// two protocols accept a body without usable output and give a completion with no outputs.
TEST(DecodeResponse, NullErrorAndOddButValidShapesDecode) {
  Completion c =
      decode_ok(R"({"error":null,"choices":[{"message":{"content":"x"},"finish_reason":"stop"}]})",
                Protocol::ChatCompletions);
  EXPECT_EQ(c.outputs, (std::vector<Output>{Text{"x"}}));
  EXPECT_EQ(c.model, "up-model");
  // Bodies without any output are an empty answer, not a failure.
  EXPECT_TRUE(decode_ok(R"(null)", Protocol::Responses).outputs.empty());
  // Content that is a plain string is not read as text here; blocks are taken only from an array.
  EXPECT_TRUE(decode_ok(R"({"content":"text"})", Protocol::Messages).outputs.empty());
}

// Content, refusal and tool calls become outputs in that order, and only the first choice is used.
TEST(DecodeChat, ContentRefusalToolCallsAndFinish) {
  // An empty string is still content and gives one empty text, while the null content in the next
  // body gives no output. The body's id and model must not reach the completion.
  Completion c = decode_ok(R"({"id":"up","model":"other","choices":[{"message":{"content":""}}]})",
                           Protocol::ChatCompletions);
  EXPECT_EQ(c.outputs, (std::vector<Output>{Text{""}}));
  // A missing finish_reason, or a null one as below, leaves an empty string. It does not fall back
  // to the "stop" of a newly created completion.
  EXPECT_EQ(c.finish, "");
  EXPECT_EQ(c.model, "up-model");
  EXPECT_NE(c.id, "up");

  c = decode_ok(R"({"choices":[{"message":{"content":null},"finish_reason":null}]})",
                Protocol::ChatCompletions);
  EXPECT_TRUE(c.outputs.empty());
  EXPECT_EQ(c.finish, "");

  // A text part without "text" counts as empty text, and the refusal is added as one more text
  // after the content. The type of the tool call is not looked at. Its arguments are checked as
  // JSON but kept character for character, so the spaces around the object remain.
  c = decode_ok(R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"text"}],
      "refusal":"no","tool_calls":[{"id":"c1","type":"ignored","function":{"name":"f","arguments":" {\"x\":1} "}}]},
      "finish_reason":"tool_calls"},{"message":{"content":"second choice ignored"}}]})",
                Protocol::ChatCompletions);
  EXPECT_EQ(c.outputs,
            (std::vector<Output>{Text{"a"}, Text{""}, Text{"no"}, Call{"c1", "f", " {\"x\":1} "}}));
  EXPECT_EQ(c.finish, "tool_calls");

  c = decode_ok(R"({"choices":[{"message":{"content":[]},"finish_reason":"weird"}]})",
                Protocol::ChatCompletions);
  EXPECT_TRUE(c.outputs.empty());
  // A finish reason that is not known passes through unchanged instead of being refused or
  // replaced.
  EXPECT_EQ(c.finish, "weird");
}

// Reasoning items are skipped, and a message whose content is not an array adds nothing. The call
// takes its id from call_id, "call_9", and not from the item's own "fc_item". The finish stays
// "stop" even though there is a tool call.
TEST(DecodeResponses, OutputsAndFinish) {
  Completion c = decode_ok(R"({"status":"completed","output":[
      {"type":"reasoning","summary":[]},
      {"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"r"}]},
      {"type":"message","content":"not an array"},
      {"type":"function_call","id":"fc_item","call_id":"call_9","name":"f","arguments":"{}"}]})",
                           Protocol::Responses);
  EXPECT_EQ(c.outputs, (std::vector<Output>{Text{"a"}, Text{"r"}, Call{"call_9", "f", "{}"}}));
  EXPECT_EQ(c.finish, "stop");

  struct Case {
    const char* body;
    const char* finish;
  };
  // An incomplete response finishes with "length" unless its details name the content filter, so a
  // missing reason also counts as "length". Other states such as "in_progress" give "stop"; only
  // "failed" is refused, in the table of bad bodies above. None of these bodies has an output
  // member, and that must not matter.
  const Case cases[] = {
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", "length"},
      {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})",
       "content_filter"},
      {R"({"status":"incomplete"})", "length"},
      {R"({"status":"in_progress"})", "stop"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(decode_ok(k.body, Protocol::Responses).finish, k.finish) << k.body;
}

// Both kinds of thinking block are skipped. Tool input arrives as a JSON value and is written out
// as text with sorted keys, so "a" comes before "b", and 2.0 must keep its fraction. A call
// without input gets the text "null".
TEST(DecodeMessages, BlocksAndStopReasons) {
  Completion c =
      decode_ok(R"({"content":[{"type":"thinking","thinking":"..."},{"type":"redacted_thinking"},
      {"type":"text","text":"hi"},{"type":"tool_use","id":"tu_1","name":"f","input":{"b":1,"a":[2.0,"x"]}},
      {"type":"tool_use","id":"tu_2","name":"g"}],"stop_reason":"tool_use"})",
                Protocol::Messages);
  EXPECT_EQ(c.outputs,
            (std::vector<Output>{Text{"hi"}, Call{"tu_1", "f", R"({"a":[2.0,"x"],"b":1})"},
                                 Call{"tu_2", "g", "null"}}));
  // The stop reason "tool_use" also maps to "stop"; that there are calls can be seen from the
  // outputs. Chat Completions differs, as its "tool_calls" reason is passed on.
  EXPECT_EQ(c.finish, "stop");

  struct Case {
    const char* stop;
    const char* finish;
  };
  // Only a refusal and a reached token limit have a finish of their own. The remaining reasons
  // listed here all become "stop".
  const Case cases[] = {{"refusal", "content_filter"},
                        {"max_tokens", "length"},
                        {"end_turn", "stop"},
                        {"stop_sequence", "stop"},
                        {"pause_turn", "stop"}};
  for (const auto& k : cases) {
    // The doubled braces are how fmt writes a single literal brace; the lone pair inside the
    // quotes takes the stop reason.
    std::string body = fmt::format(R"({{"content":[],"stop_reason":"{}"}})", k.stop);
    EXPECT_EQ(decode_ok(body, Protocol::Messages).finish, k.finish) << k.stop;
  }
}

TEST(UsageRead, CountersByProtocol) {
  // The starting counters let a case play the part of a later usage object in a stream. A counter
  // that the object lacks, or holds in an unusable form, must keep the value it had. The three
  // numbers are input, output and cached tokens.
  struct Case {
    Protocol upstream;
    const char* usage;
    Usage before;
    Usage after;
  };
  // In the first case the input is 10 + 5 + 3 = 18, and only the 5 tokens read from the cache
  // count as cached. A cache count given as a string is left out, so the input stays 4. Numbers
  // such as 12.0, -1 and 1e2 are not accepted as counters. Near the limit the sum stops at
  // UINT64_MAX, where plain addition of 2 would wrap around to 1. A usage value that is not an
  // object changes nothing.
  const Case cases[] = {
      // Messages: cache reads and writes are folded into the neutral input.
      {Protocol::Messages,
       R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":7})",
       {},
       {18, 7, 5}},
      // A closing delta without "input_tokens" adds no cache a second time.
      {Protocol::Messages,
       R"({"cache_read_input_tokens":5,"output_tokens":9})",
       {18, 7, 5},
       {18, 9, 5}},
      // Nor does one whose "input_tokens" is unusable.
      {Protocol::Messages,
       R"({"input_tokens":null,"cache_read_input_tokens":5})",
       {15, 0, 5},
       {15, 0, 5}},
      {Protocol::Messages,
       R"({"input_tokens":4,"cache_creation_input_tokens":"3"})",
       {},
       {4, 0, 0}},
      {Protocol::ChatCompletions,
       R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}})",
       {},
       {100, 20, 30}},
      // The first cached spelling that is present decides, even when null.
      {Protocol::ChatCompletions,
       R"({"prompt_tokens_details":{"cached_tokens":null},"cache_read_input_tokens":40})",
       {1, 2, 3},
       {1, 2, 3}},
      {Protocol::ChatCompletions,
       R"({"prompt_tokens_details":null,"cache_read_input_tokens":40})",
       {},
       {0, 0, 40}},
      {Protocol::ChatCompletions, R"({"input_tokens":9,"output_tokens":9})", {}, {}},
      {Protocol::Responses,
       R"({"input_tokens":50,"output_tokens":5,"input_tokens_details":{"cached_tokens":20}})",
       {},
       {50, 5, 20}},
      // Not unsigned integers: ignored.
      {Protocol::Responses,
       R"({"input_tokens":12.0,"output_tokens":-1,"input_tokens_details":{"cached_tokens":1e2}})",
       {3, 4, 5},
       {3, 4, 5}},
      {Protocol::Responses, R"({"input_tokens":18446744073709551615})", {}, {UINT64_MAX, 0, 0}},
      {Protocol::Messages,
       R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":2})",
       {},
       {UINT64_MAX, 0, 2}},
      {Protocol::Responses, R"([1])", {1, 1, 1}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    // A copy is needed because read changes the counters in place and the cases are const.
    Usage u = c.before;
    u.read(J(c.usage), c.upstream);
    EXPECT_EQ(u, c.after) << c.usage;
  }
}

// The sum of 10, 5 and 3 replaces the earlier input and is not added to it. A stream that repeats
// its usage object therefore still gives 18, not 36, and the cached count stays 5.
TEST(UsageRead, RereadingAMessagesObjectIsStable) {
  Usage u;
  auto usage =
      J(R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3})");
  u.read(usage, Protocol::Messages);
  u.read(usage, Protocol::Messages);
  EXPECT_EQ(u, (Usage{18, 0, 5}));
}

}  // namespace
}  // namespace vantrel::protocol::response

namespace vantrel::protocol::response {
namespace {

// Any value in any slot of an upstream body gives a completion or a message,
// never an exception, in decoding and in every rendering.
TEST(DecodeResponse, OddValuesInEverySlotNeverThrow) {
  // Each entry is valid JSON by itself, so every filled template still parses and a failure points
  // to the decoding or rendering. The last two are containers that look usable from outside but
  // hold nothing useful.
  const char* odd[] = {"null",
                       "0",
                       "-1",
                       "1.5",
                       "true",
                       R"("")",
                       R"("x")",
                       "[]",
                       "{}",
                       "[null]",
                       R"({"type":null})"};
  // Each @ marks a slot, and all slots of one template receive the same value at once. The
  // templates go step by step deeper into each protocol, because an odd value near the top stops
  // decoding before the inner fields are reached. With 15 templates and 11 values, 165 bodies are
  // tried.
  const std::pair<Protocol, const char*> templates[] = {
      {Protocol::ChatCompletions, R"({"choices":@})"},
      {Protocol::ChatCompletions, R"({"choices":[@]})"},
      {Protocol::ChatCompletions, R"({"choices":[{"message":@,"finish_reason":@}]})"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"content":@,"refusal":@,"tool_calls":@}}]})"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"content":[@],"tool_calls":[@]}}],"usage":@})"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"id":@,"function":@}]}}],"usage":{"prompt_tokens_details":@}})"},
      {Protocol::Responses, R"({"status":@,"output":@,"incomplete_details":@,"usage":@})"},
      {Protocol::Responses, R"({"output":[@],"usage":{"input_tokens_details":@}})"},
      {Protocol::Responses, R"({"output":[{"type":"message","content":@}]})"},
      {Protocol::Responses, R"({"output":[{"type":"message","content":[@]}]})"},
      {Protocol::Responses,
       R"({"output":[{"type":"function_call","call_id":@,"name":@,"arguments":@}]})"},
      {Protocol::Messages, R"({"content":@,"stop_reason":@,"usage":@})"},
      {Protocol::Messages,
       R"({"content":[@],"usage":{"input_tokens":@,"cache_creation_input_tokens":@}})"},
      {Protocol::Messages, R"({"content":[{"type":"tool_use","id":"t","name":"n","input":@}]})"},
      {Protocol::Messages, R"({"content":[{"type":"text","text":@}]})"},
  };
  // The name "n" is the one in the tool_use template, so those calls are rendered as calls to a
  // custom tool, with each odd value as their input. "x" is entered both as a custom tool and as
  // an alias.
  request::ToolMap tools;
  tools.custom_tools = {"n", "x"};
  tools.aliases["x"] = {"ns", "y"};
  for (const auto& [upstream, tmpl] : templates) {
    for (const char* value : odd) {
      std::string body = tmpl;
      // The search starts from the front again after each replacement. It comes to an end only
      // because no odd value contains an @ itself, so a new value must not contain one either.
      for (auto at = body.find('@'); at != std::string::npos; at = body.find('@'))
        body.replace(at, 1, value);
      // The block is a single macro argument, so its commas have to stay inside parentheses, as
      // those of the protocol list do within the for. A refused body is as good a result as a
      // completion here, and only an exception fails the test.
      EXPECT_NO_THROW({
        auto c = decode_response(J(body), upstream, "m");
        if (c) {
          // Each completion is rendered six times, for three client protocols and both values of
          // the flag. The results are thrown away, since it only matters that rendering returns.
          for (Protocol client :
               {Protocol::ChatCompletions, Protocol::Responses, Protocol::Messages}) {
            (void)c->value(client, tools, true);
            (void)c->value(client, tools, false);
          }
        }
      }) << body;
    }
  }
}

}  // namespace
}  // namespace vantrel::protocol::response
