/*
 * Checks how a complete, non-streamed upstream answer becomes a chat, responses or messages body
 * for the client. An upstream body is decoded into a Completion, its id and clock are pinned, and
 * Completion::value then renders it for the client's protocol; the result is compared as text with
 * literal JSON. This works because the rendered text is compact and has its object keys in sorted
 * order, so the literals must be written that way too. The later tests skip decoding and build a
 * Completion by hand, to reach empty answers, unfinished items and unusable tool arguments
 * directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "protocol/response/completion.hpp"

namespace vantrel::protocol::response {
namespace {

using request::ToolMap;
using Text = Output::Text;
using Call = Output::ToolCall;

// A parse failure is recorded together with the offending text but does not stop the test. The
// caller then gets a null value, and a later at() on it throws, which fails the same test a second
// time instead of passing silently.
bj::value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// Decodes and pins the fresh id and clock so that whole bodies can be compared.
Completion decoded(std::string_view body, Protocol upstream) {
  // The model comes from this argument and not from the body: the chat fixture below calls its
  // model "gpt", yet the expected bodies say "up-model".
  auto c = decode_response(J(body), upstream, "up-model");
  EXPECT_TRUE(c) << body << " -> " << (c ? "" : c.error().message());
  // After a failed decode an empty Completion stands in, so a loop over several bodies still runs
  // to its end and reports the others too.
  Completion out = c ? *c : Completion{};
  // Item ids are built from this id when rendering, so setting it after decoding is enough to fix
  // "msg_resp_test_0" and "fc_resp_test_1" as well.
  out.id = "resp_test";
  out.created = 1700000000;
  return out;
}

// With done left true the finished form is rendered. A failed rendering is recorded and gives "",
// which matches no expected body and does not parse in J either, so the comparison that follows
// fails as well.
std::string render(const Completion& c, Protocol client, const ToolMap& tools = {},
                   bool done = true) {
  auto v = c.value(client, tools, done);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? json::write(*v) : "";
}

// Uses the same pinned id and clock as decoded() but the model "m". The finish is stored as given
// and stays "stop" even when the outputs hold a tool call, and usage keeps its defaults unless the
// test sets it.
Completion made(std::vector<Output> outputs, std::string finish = "stop") {
  Completion c;
  c.id = "resp_test";
  c.model = "m";
  c.created = 1700000000;
  c.outputs = std::move(outputs);
  c.finish = std::move(finish);
  return c;
}

// Labels a failing pair in assertion messages. The switch has no default, so compilers that warn
// about unhandled enumerators can point here when a protocol is added.
const char* name(Protocol p) {
  switch (p) {
    case Protocol::ChatCompletions:
      return "chat";
    case Protocol::Responses:
      return "responses";
    case Protocol::Messages:
      return "messages";
  }
  return "?";
}

// The client side of the upstream and client pairs. A new protocol has to be added here and to
// kFixtures, or the nine-pair test passes without touching it.
constexpr Protocol kAll[] = {Protocol::ChatCompletions, Protocol::Responses, Protocol::Messages};

// One answer, a text and a tool call with cached prompt tokens, as each
// upstream writes it. All three mean 100 input tokens of which 30 cached.
struct UpstreamFixture {
  Protocol upstream;
  const char* body;
  // Differs between fixtures because of key order. A chat or responses upstream sends arguments as
  // a string, which is passed on untouched with b before a; a messages upstream sends an object,
  // which is written out again with sorted keys, a before b.
  const char* arguments_json;  // the call's arguments as they appear inside a JSON string
};
// The messages counts exclude the cache, so 60 + 30 read + 10 created makes the 100 that the other
// two state directly. The reasoning and thinking items must leave no output behind, and the 12
// reasoning tokens of the responses body are not carried over: a responses client is shown 0.
const UpstreamFixture kFixtures[] = {
    {Protocol::ChatCompletions,
     R"({"id":"chatcmpl-1","model":"gpt","choices":[{"index":0,"message":{"role":"assistant","content":"Hi",
        "tool_calls":[{"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"b\":1,\"a\":2}"}}]},
        "finish_reason":"tool_calls"}],
        "usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_tokens_details":{"cached_tokens":30}}})",
     R"({\"b\":1,\"a\":2})"},
    {Protocol::Responses,
     R"({"id":"resp_up","status":"completed","output":[
        {"type":"reasoning","id":"rs_1","summary":[]},
        {"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Hi","annotations":[]}]},
        {"type":"function_call","id":"fc_1","call_id":"call_1","name":"get","arguments":"{\"b\":1,\"a\":2}"}],
        "usage":{"input_tokens":100,"output_tokens":20,"total_tokens":120,"input_tokens_details":{"cached_tokens":30},
        "output_tokens_details":{"reasoning_tokens":12}}})",
     R"({\"b\":1,\"a\":2})"},
    {Protocol::Messages,
     R"({"id":"msg_up","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"hm"},
        {"type":"text","text":"Hi"},{"type":"tool_use","id":"call_1","name":"get","input":{"b":1,"a":2}}],
        "stop_reason":"tool_use","usage":{"input_tokens":60,"cache_read_input_tokens":30,
        "cache_creation_input_tokens":10,"output_tokens":20}})",
     R"({\"a\":2,\"b\":1})"},
};

// args is pasted between quotes as it stands, so it must already be escaped for use inside a JSON
// string. The messages branch ignores it, since there the arguments appear as an object.
std::string expected_body(Protocol client, const char* args) {
  switch (client) {
    case Protocol::ChatCompletions:
      // Doubled braces are fmt's way of writing a single one; the one plain {} receives args. A
      // brace added to the literal must be doubled too, or fmt takes it for a replacement field.
      return fmt::format(
          R"({{"choices":[{{"finish_reason":"tool_calls","index":0,"message":{{"content":"Hi","role":"assistant",)"
          R"("tool_calls":[{{"function":{{"arguments":"{}","name":"get"}},"id":"call_1","type":"function"}}]}}}}],)"
          R"("created":1700000000,"id":"resp_test","model":"up-model","object":"chat.completion",)"
          R"("usage":{{"completion_tokens":20,"prompt_tokens":100,"prompt_tokens_details":{{"cached_tokens":30}},"total_tokens":120}}}})",
          args);
    case Protocol::Responses:
      // The number at the end of an item id is the output's position: the text is 0 and the call
      // is 1, whichever upstream items were skipped in decoding.
      return fmt::format(
          R"({{"created_at":1700000000,"error":null,"id":"resp_test","incomplete_details":null,"model":"up-model",)"
          R"("object":"response","output":[{{"content":[{{"annotations":[],"logprobs":[],"text":"Hi","type":"output_text"}}],)"
          R"("id":"msg_resp_test_0","role":"assistant","status":"completed","type":"message"}},)"
          R"({{"arguments":"{}","call_id":"call_1","id":"fc_resp_test_1","name":"get","status":"completed","type":"function_call"}}],)"
          R"("parallel_tool_calls":true,"status":"completed","store":false,"tool_choice":"auto","tools":[],)"
          R"("usage":{{"input_tokens":100,"input_tokens_details":{{"cached_tokens":30}},"output_tokens":20,)"
          R"("output_tokens_details":{{"reasoning_tokens":0}},"total_tokens":120}}}})",
          args);
    case Protocol::Messages:
      // Plain text with single braces, as nothing is formatted in. The argument string has been
      // parsed and written with sorted keys, so the three upstreams agree on {"a":2,"b":1} here.
      // Input tokens leave out the cached ones: 100 - 30 = 70.
      return R"({"content":[{"text":"Hi","type":"text"},{"id":"call_1","input":{"a":2,"b":1},"name":"get","type":"tool_use"}],)"
             R"("id":"resp_test","model":"up-model","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
             R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":20}})";
  }
  // Reached just for a value outside the three enumerators; the empty string then fails the
  // comparison.
  return {};
}

TEST(DecodeThenRender, AllNinePairsGiveTheWholeBody) {
  for (const auto& f : kFixtures) {
    // Decoded once and rendered three times, so a rendering that altered the Completion would show
    // up in the next client's body.
    Completion c = decoded(f.body, f.upstream);
    for (Protocol client : kAll) {
      EXPECT_EQ(render(c, client), expected_body(client, f.arguments_json))
          << name(f.upstream) << " -> " << name(client);
    }
  }
}

TEST(DecodeThenRender, FinishMappingForEveryPair) {
  // The same finish as each client reads it: chat's finish_reason, messages' stop_reason, and for
  // responses a status plus incomplete_details. The last is kept as JSON text, where "null" means
  // a JSON null and not a missing member.
  struct Case {
    Protocol upstream;
    const char* body;
    const char* chat;
    const char* messages;
    const char* status;
    const char* incomplete_details;
  };
  // The rows also cover members that are left out. The fourth has a call but no finish_reason and
  // still ends as "tool_calls", and the first content_filter row of the responses upstream has no
  // output member at all.
  const Case cases[] = {
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})", "length",
       "max_tokens", "incomplete", R"({"reason":"max_output_tokens"})"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})",
       "content_filter", "refusal", "incomplete", R"({"reason":"content_filter"})"},
      // A chat upstream's "tool_calls" without any call is an ordinary stop.
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"content":"x"},"finish_reason":"tool_calls"}]})", "stop",
       "end_turn", "completed", "null"},
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
       "tool_calls", "tool_use", "completed", "null"},
      // Truncation wins over the tool call, which is still rendered.
      {Protocol::ChatCompletions,
       R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"length"}]})",
       "length", "max_tokens", "incomplete", R"({"reason":"max_output_tokens"})"},
      {Protocol::Responses,
       R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[]})",
       "length", "max_tokens", "incomplete", R"({"reason":"max_output_tokens"})"},
      {Protocol::Responses,
       R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})",
       "content_filter", "refusal", "incomplete", R"({"reason":"content_filter"})"},
      {Protocol::Responses,
       R"({"status":"completed","output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})",
       "tool_calls", "tool_use", "completed", "null"},
      {Protocol::Responses, R"({"status":"completed","output":[]})", "stop", "end_turn",
       "completed", "null"},
      {Protocol::Messages, R"({"content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens"})",
       "length", "max_tokens", "incomplete", R"({"reason":"max_output_tokens"})"},
      {Protocol::Messages, R"({"content":[],"stop_reason":"refusal"})", "content_filter", "refusal",
       "incomplete", R"({"reason":"content_filter"})"},
      {Protocol::Messages, R"({"content":[{"type":"text","text":"x"}],"stop_reason":"end_turn"})",
       "stop", "end_turn", "completed", "null"},
      {Protocol::Messages,
       R"({"content":[{"type":"tool_use","id":"t","name":"f","input":{}}],"stop_reason":"tool_use"})",
       "tool_calls", "tool_use", "completed", "null"},
  };
  for (const auto& k : cases) {
    Completion c = decoded(k.body, k.upstream);
    auto chat = c.value(Protocol::ChatCompletions, {}, true);
    auto messages = c.value(Protocol::Messages, {}, true);
    auto responses = c.value(Protocol::Responses, {}, true);
    // Must be an ASSERT, since the lines below dereference the three results. A failure here
    // leaves the test, so the remaining rows are not tried.
    ASSERT_TRUE(chat && messages && responses) << k.body;
    EXPECT_EQ(chat->at_pointer("/choices/0/finish_reason"), k.chat) << k.body;
    EXPECT_EQ(messages->at("stop_reason"), k.messages) << k.body;
    EXPECT_EQ(responses->at("status"), k.status) << k.body;
    // Compared as written text because the member is an object in some rows and null in others.
    EXPECT_EQ(json::write(responses->at("incomplete_details")), k.incomplete_details) << k.body;
    // The in-progress form never claims an end, whatever the finish.
    auto open = c.value(Protocol::Responses, {}, false);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->at("status"), "in_progress");
    // Just the status is held back while the answer is open. The details still follow the finish,
    // so a "length" row reads "in_progress" together with the max_output_tokens reason.
    EXPECT_EQ(json::write(open->at("incomplete_details")), k.incomplete_details) << k.body;
  }
}

// Token counts as each client reads them. Cached and cache-creation tokens
// must be neither lost nor counted twice on any path.
TEST(DecodeThenRender, UsageArithmeticForEveryPair) {
  // usage is the upstream's own object, pasted into a body below; the other three members are the
  // complete usage object expected for that client.
  struct Case {
    Protocol upstream;
    const char* usage;
    const char* chat;
    const char* responses;
    const char* messages;
  };
  // In the first row 10 + 5 + 3 = 18 prompt tokens and 18 + 7 = 25 in total; for messages the
  // cached 5 are taken off again, leaving 13, with the 3 creation tokens counted as plain input.
  // The second row reports more cached tokens than prompt tokens, 120 against 100, and the
  // difference must stop at 0 instead of wrapping. A null usage reads as zeros.
  const Case cases[] = {
      {Protocol::Messages,
       R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":7})",
       R"({"completion_tokens":7,"prompt_tokens":18,"prompt_tokens_details":{"cached_tokens":5},"total_tokens":25})",
       R"({"input_tokens":18,"input_tokens_details":{"cached_tokens":5},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":25})",
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":5,"input_tokens":13,"output_tokens":7})"},
      {Protocol::ChatCompletions,
       R"({"prompt_tokens":100,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":120}})",
       R"({"completion_tokens":1,"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":120},"total_tokens":101})",
       R"({"input_tokens":100,"input_tokens_details":{"cached_tokens":120},"output_tokens":1,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":101})",
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":120,"input_tokens":0,"output_tokens":1})"},
      {Protocol::Responses,
       R"({"input_tokens":50,"output_tokens":5,"input_tokens_details":{"cached_tokens":20},"output_tokens_details":{"reasoning_tokens":3}})",
       R"({"completion_tokens":5,"prompt_tokens":50,"prompt_tokens_details":{"cached_tokens":20},"total_tokens":55})",
       R"({"input_tokens":50,"input_tokens_details":{"cached_tokens":20},"output_tokens":5,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":55})",
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":20,"input_tokens":30,"output_tokens":5})"},
      {Protocol::ChatCompletions, R"(null)",
       R"({"completion_tokens":0,"prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0})",
       R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})",
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})"},
      // Totals saturate instead of wrapping round to a small number.
      {Protocol::Responses, R"({"input_tokens":18446744073709551615,"output_tokens":2})",
       R"({"completion_tokens":2,"prompt_tokens":18446744073709551615,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":18446744073709551615})",
       R"({"input_tokens":18446744073709551615,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":18446744073709551615})",
       R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":18446744073709551615,"output_tokens":2})"},
  };
  for (const auto& k : cases) {
    // A chat body also needs its choice, here with an empty message, while the other two protocols
    // are decoded from a usage member alone. After fmt undoubles the braces the null row becomes
    // {"choices":[{"message":{}}],"usage":null}.
    std::string body =
        k.upstream == Protocol::ChatCompletions
            ? fmt::format(R"({{"choices":[{{"message":{{}}}}],"usage":{}}})", k.usage)
            : fmt::format(R"({{"usage":{}}})", k.usage);
    Completion c = decoded(body, k.upstream);
    // The rendered body is parsed again so that one member can be cut out and written back in the
    // compact form used by the table.
    EXPECT_EQ(json::write(J(render(c, Protocol::ChatCompletions)).at("usage")), k.chat) << k.usage;
    EXPECT_EQ(json::write(J(render(c, Protocol::Responses)).at("usage")), k.responses) << k.usage;
    EXPECT_EQ(json::write(J(render(c, Protocol::Messages)).at("usage")), k.messages) << k.usage;
  }
}

// Namespaced tools were sent upstream under an alias and custom tools as
// functions taking {"input": "..."}; a responses client gets back what it
// declared, with the upstream's call ids, whatever the upstream protocol.
TEST(DecodeThenRender, ResponsesClientGetsAliasesAndCustomToolsRestored) {
  // The four calls below cover the four combinations: vn_fn has an alias, vn_custom has an alias
  // and is custom, patch is custom without an alias, and plain is neither.
  ToolMap tools;
  // An alias maps the name used upstream to a namespace and the tool's declared name, in that
  // order.
  tools.aliases["vn_fn"] = {"files", "read"};
  tools.aliases["vn_custom"] = {"shell", "exec"};
  // Custom tools are listed by the name used upstream, so the entry is "vn_custom" and not the
  // restored "exec". Listing the restored name would leave c2 an ordinary function call.
  tools.custom_tools = {"vn_custom", "patch"};

  const std::pair<Protocol, const char*> bodies[] = {
      {Protocol::ChatCompletions, R"({"choices":[{"message":{"tool_calls":[
          {"id":"c1","function":{"name":"vn_fn","arguments":"{\"path\":\"a\"}"}},
          {"id":"c2","function":{"name":"vn_custom","arguments":"{\"input\":\"ls -l\"}"}},
          {"id":"c3","function":{"name":"patch","arguments":"{\"input\":\"*** Begin\"}"}},
          {"id":"c4","function":{"name":"plain","arguments":"{}"}}]}}]})"},
      {Protocol::Responses, R"({"output":[
          {"type":"function_call","call_id":"c1","name":"vn_fn","arguments":"{\"path\":\"a\"}"},
          {"type":"function_call","call_id":"c2","name":"vn_custom","arguments":"{\"input\":\"ls -l\"}"},
          {"type":"function_call","call_id":"c3","name":"patch","arguments":"{\"input\":\"*** Begin\"}"},
          {"type":"function_call","call_id":"c4","name":"plain","arguments":"{}"}]})"},
      {Protocol::Messages, R"({"content":[
          {"type":"tool_use","id":"c1","name":"vn_fn","input":{"path":"a"}},
          {"type":"tool_use","id":"c2","name":"vn_custom","input":{"input":"ls -l"}},
          {"type":"tool_use","id":"c3","name":"patch","input":{"input":"*** Begin"}},
          {"type":"tool_use","id":"c4","name":"plain","input":{}}]})"},
  };
  // A custom call gets the "ctc_" prefix and its input is the bare string taken out of
  // {"input":"..."}; a function call gets "fc_" and keeps its argument string. The namespace
  // member appears just for the two aliased tools, and the numbers 0 to 3 run on across both
  // kinds.
  const std::string expected =
      R"([{"arguments":"{\"path\":\"a\"}","call_id":"c1","id":"fc_resp_test_0","name":"read","namespace":"files","status":"completed","type":"function_call"},)"
      R"({"call_id":"c2","id":"ctc_resp_test_1","input":"ls -l","name":"exec","namespace":"shell","status":"completed","type":"custom_tool_call"},)"
      R"({"call_id":"c3","id":"ctc_resp_test_2","input":"*** Begin","name":"patch","status":"completed","type":"custom_tool_call"},)"
      R"({"arguments":"{}","call_id":"c4","id":"fc_resp_test_3","name":"plain","status":"completed","type":"function_call"}])";
  for (const auto& [upstream, body] : bodies) {
    Completion c = decoded(body, upstream);
    EXPECT_EQ(json::write(J(render(c, Protocol::Responses, tools)).at("output")), expected)
        << name(upstream);

    // Other clients never read the tool map: the upstream's names stay.
    auto chat = J(render(c, Protocol::ChatCompletions, tools));
    EXPECT_EQ(chat.at_pointer("/choices/0/message/tool_calls/1/function/name"), "vn_custom");
    auto messages = J(render(c, Protocol::Messages, tools));
    // For a messages client the {"input":"..."} wrapper stays, as the argument string is simply
    // parsed into the input object.
    EXPECT_EQ(json::write(messages.at_pointer("/content/1")),
              R"({"id":"c2","input":{"input":"ls -l"},"name":"vn_custom","type":"tool_use"})");
  }

  // Without the map the alias is shown as it is and no namespace appears.
  Completion c = decoded(bodies[0].second, bodies[0].first);
  EXPECT_EQ(
      json::write(J(render(c, Protocol::Responses)).at_pointer("/output/0")),
      R"({"arguments":"{\"path\":\"a\"}","call_id":"c1","id":"fc_resp_test_0","name":"vn_fn","status":"completed","type":"function_call"})");
}

// Without outputs, chat writes a null content and leaves tool_calls out, while the other two write
// empty arrays. The default finish "stop" still makes this a completed answer, and a finished body
// shows unset usage as zeros, not as null.
TEST(Render, EmptyCompletionInEveryProtocol) {
  Completion c = made({});
  EXPECT_EQ(
      render(c, Protocol::ChatCompletions),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"role":"assistant"}}],)"
      R"("created":1700000000,"id":"resp_test","model":"m","object":"chat.completion",)"
      R"("usage":{"completion_tokens":0,"prompt_tokens":0,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":0}})");
  EXPECT_EQ(
      render(c, Protocol::Messages),
      R"({"content":[],"id":"resp_test","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,)"
      R"("type":"message","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0}})");
  auto responses = J(render(c, Protocol::Responses));
  EXPECT_EQ(responses.at("status"), "completed");
  EXPECT_EQ(json::write(responses.at("output")), "[]");
}

// The same four outputs are treated differently by each client: chat joins the texts into one
// string, messages keeps them as separate blocks including the empty one, and responses numbers
// them by position.
TEST(Render, TextsAndItemPositions) {
  Completion c = made({Text{"Hel"}, Text{""}, Text{"lo"}, Call{"c1", "f", "{}"}});
  auto chat = J(render(c, Protocol::ChatCompletions));
  EXPECT_EQ(chat.at_pointer("/choices/0/message/content"), "Hello");
  auto messages = J(render(c, Protocol::Messages));
  EXPECT_EQ(
      json::write(messages.at("content")),
      R"([{"text":"Hel","type":"text"},{"text":"","type":"text"},{"text":"lo","type":"text"},)"
      R"({"id":"c1","input":{},"name":"f","type":"tool_use"}])");
  auto responses = J(render(c, Protocol::Responses));
  // The reference points into the parsed value, which therefore has to be a named local that
  // outlives it.
  const auto& output = responses.at("output").as_array();
  // Stops the test before output[3] is read from a shorter array.
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[0].at("id"), "msg_resp_test_0");
  EXPECT_EQ(output[2].at("id"), "msg_resp_test_2");
  // Positions count every output, texts and calls alike.
  EXPECT_EQ(output[3].at("id"), "fc_resp_test_3");

  // Only empty texts: content is null, not "".
  EXPECT_EQ(J(render(made({Text{""}}), Protocol::ChatCompletions))
                .at_pointer("/choices/0/message/content"),
            nullptr);
}

TEST(Render, InProgressFormsCarryNoOutputOrArguments) {
  ToolMap tools;
  tools.custom_tools = {"patch"};
  // {"input":5} is refused once a custom call is finished, as the next test shows. Here it must
  // pass, because an unfinished item writes an empty input without looking at the arguments.
  Completion c =
      made({Text{"a"}, Call{"c1", "f", "{\"x\":1}"}, Call{"c2", "patch", "{\"input\":5}"}});
  // Input, output and cached tokens, set to non-zero values so that the null usage below shows
  // they are withheld and not merely absent.
  c.usage = {10, 2, 1};
  auto open = c.value(Protocol::Responses, tools, false);
  ASSERT_TRUE(open);
  EXPECT_EQ(
      json::write(*open),
      R"({"created_at":1700000000,"error":null,"id":"resp_test","incomplete_details":null,"model":"m",)"
      R"("object":"response","output":[],"parallel_tool_calls":true,"status":"in_progress","store":false,)"
      R"("tool_choice":"auto","tools":[],"usage":null})");

  const char* expected[] = {
      R"({"content":[],"id":"msg_resp_test_0","role":"assistant","status":"in_progress","type":"message"})",
      R"({"arguments":"","call_id":"c1","id":"fc_resp_test_1","name":"f","status":"in_progress","type":"function_call"})",
      R"({"call_id":"c2","id":"ctc_resp_test_2","input":"","name":"patch","status":"in_progress","type":"custom_tool_call"})",
  };
  // The bound has to match both the outputs made above and the expected array. item() takes a
  // position among the outputs, which is also the number at the end of the item's id.
  for (std::size_t i = 0; i < 3; ++i) {
    auto item = c.item(i, tools, false);
    ASSERT_TRUE(item) << i;
    EXPECT_EQ(json::write(*item), expected[i]);
  }
}

TEST(Render, UnfitToolArgumentsFailWholeRendering) {
  ToolMap tools;
  tools.custom_tools = {"patch"};
  // Pairs one call with a client that cannot render it. The tool map is shared by the rows, so
  // "patch" is custom and "f" is an ordinary function.
  struct Case {
    Output call;
    Protocol client;
    const char* message;  // null: the JSON parser's own message
  };
  // A messages client needs the arguments as a JSON value, so cut-off text fails even for an
  // ordinary function. A custom tool for a responses client needs an object with a string "input":
  // a number, a missing member and an array are each refused, though they are valid JSON.
  const Case cases[] = {
      {Call{"c", "f", "{\"a\":"}, Protocol::Messages, nullptr},
      {Call{"c", "patch", "not json"}, Protocol::Responses, nullptr},
      {Call{"c", "patch", "{\"input\":5}"}, Protocol::Responses,
       "Custom tool arguments must include a string input"},
      {Call{"c", "patch", "{}"}, Protocol::Responses,
       "Custom tool arguments must include a string input"},
      {Call{"c", "patch", "[\"input\"]"}, Protocol::Responses,
       "Custom tool arguments must include a string input"},
  };
  for (const auto& k : cases) {
    // The text in front renders well by itself; it is there to show that value() returns an error
    // for the whole body and not a body cut short before the call.
    Completion c = made({Text{"before"}, k.call});
    auto v = c.value(k.client, tools, true);
    ASSERT_FALSE(v) << name(k.client);
    if (k.message) {
      EXPECT_EQ(v.error().message(), k.message);
    } else {
      // rfind with position 0 tests for a prefix. What follows it is the parser's own wording,
      // which the test leaves open.
      EXPECT_EQ(v.error().message().rfind("invalid JSON", 0), 0u) << v.error().message();
    }
  }
  // Chat rendering passes arguments through untouched and cannot fail.
  EXPECT_EQ(J(render(made({Call{"c", "f", "{\"a\":"}}), Protocol::ChatCompletions))
                .at_pointer("/choices/0/message/tool_calls/0/function/arguments"),
            "{\"a\":");
}

// The argument text is parsed and placed as it is, without being wrapped in an object: " [1,\"x\"]
// " loses its outer spaces and becomes an array, and "\"s\"" becomes a plain string.
TEST(Render, MessagesInputTakesAnyJsonValue) {
  Completion c = made({Call{"c", "f", " [1,\"x\"] "}, Call{"d", "g", "\"s\""}});
  EXPECT_EQ(
      json::write(J(render(c, Protocol::Messages)).at("content")),
      R"([{"id":"c","input":[1,"x"],"name":"f","type":"tool_use"},{"id":"d","input":"s","name":"g","type":"tool_use"}])");
}

}  // namespace
}  // namespace vantrel::protocol::response
