/*
 * Checks what is read out of a request: the prompt, the needs for tools and vision, the requested
 * model, a token estimate and the session id. The tables of request bodies go through inspected(),
 * which inspects each body as a whole tree and, where it can, again with its messages held apart
 * as text, and expects equal results. The budget tests alter a parsed tree and call
 * inspect_request() directly, while session_id() is tested by itself with headers.
 */
#include "traffic/inspect.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "support/kept_messages.hpp"

namespace vantrel::traffic {
namespace {

bj::value body(std::string_view text) {
  return bj::parse(text);
}

// The inspection of `text`; a body whose "messages" is an array inspects
// alike with them kept as text.
router::RoutePreviewInput inspected(std::string_view text, std::string_view endpoint) {
  const bj::value whole = body(text);
  router::RoutePreviewInput in = inspect_request(whole, endpoint);
  // When keep_messages() yields nothing, only the whole tree is inspected. A mismatch is recorded
  // but does not stop the test, and the caller gets the whole-tree result either way.
  if (auto kept = vantrel::testing::keep_messages(whole)) {
    EXPECT_EQ(inspect_request(kept->rest, endpoint, &kept->messages), in)
        << "with the messages kept as text: " << text;
  }
  return in;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(InspectRequest, PromptFromLastUserText) {
  struct Case {
    const char* name;
    std::string body;
    std::string prompt;
  };
  // The search takes the latest user turn that has non-blank text, then falls back to "prompt".
  // Roles match by exact case, so "User" is passed over. Separate text parts are joined with one
  // space, while the text itself is not trimmed. A string "input" is taken as it is, and even an
  // empty one stops the fallback.
  const Case cases[] = {
      {"chat string content", R"({"messages":[{"role":"user","content":"hello"}]})", "hello"},
      {"text parts joined, image skipped",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"b"}]}]})",
       "a b"},
      {"blank last user turn passed over",
       R"({"messages":[{"role":"user","content":"rename the field"},{"role":"assistant","content":"ok"},{"role":"user","content":"   "}]})",
       "rename the field"},
      {"surrounding spaces kept", R"({"messages":[{"role":"user","content":"  hi  "}]})", "  hi  "},
      {"tool-result-only turn passed over",
       R"({"messages":[{"role":"user","content":"first"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"result"}]}]}]})",
       "first"},
      {"other roles never the prompt",
       R"({"messages":[{"role":"system","content":"s"},{"role":"assistant","content":"a"},{"role":"tool","content":"t"},{"role":"User","content":"u"}]})",
       ""},
      {"responses input string", R"({"input":"translate this"})", "translate this"},
      {"responses input item",
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"x"}]}]})", "x"},
      {"prompt when no user text",
       R"({"messages":[{"role":"assistant","content":"a"}],"prompt":"p"})", "p"},
      {"string input wins even when empty", R"({"input":"","prompt":"p"})", ""},
      {"text member without type adds nothing",
       R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})", ""},
      {"text member that is a list",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":["a","b"]}]}]})", "a b"},
      {"missing content", R"({"messages":[{"role":"user"}],"prompt":"p"})", "p"},
      {"not an object", R"([1,2])", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inspected(c.body, "chat/completions").prompt, c.prompt) << c.name;
  }
}

TEST(InspectRequest, PromptBudgetCountsCharactersAndSeparators) {
  const std::string long_text = repeat("x", 5000);
  bj::value one = body(R"({"messages":[{"role":"user","content":""}]})");
  one.at("messages").at(0).at("content") = long_text;
  EXPECT_EQ(inspect_request(one, "chat/completions").prompt, repeat("x", 4000));

  bj::value two = body(
      R"({"messages":[{"role":"user","content":[{"type":"text","text":""},{"type":"text","text":""}]}]})");
  two.at("messages").at(0).at("content").at(0).at("text") = repeat("a", 3000);
  two.at("messages").at(0).at("content").at(1).at("text") = repeat("b", 3000);
  // The joining space uses one character of the budget: 3000 + 1 + 999 = 4000.
  EXPECT_EQ(inspect_request(two, "chat/completions").prompt,
            repeat("a", 3000) + " " + repeat("b", 999));

  // The budget counts characters, not bytes: a multi-byte character is never split.
  bj::value wide = body(R"({"input":""})");
  // 4001 characters are 8002 bytes, so a budget in bytes would have stopped after 2000 of them.
  wide.at("input") = repeat("é", 4001);
  EXPECT_EQ(inspect_request(wide, "responses").prompt, repeat("é", 4000));
}

TEST(InspectRequest, TextBelowEightLevelsIsIgnored) {
  // Content at depth 0; each list adds one level. The string sits at depth n.
  const auto nested = [](int n) {
    // Wraps the string n times, so nested(2) gives [["deep"]]. The separate "prompt" makes the
    // result visible: "fallback" means that the nested text was not reached.
    std::string content = "\"deep\"";
    for (int i = 0; i < n; ++i) content = "[" + content + "]";
    return R"({"messages":[{"role":"user","content":)" + content + R"(}],"prompt":"fallback"})";
  };
  EXPECT_EQ(inspected(nested(8), "chat/completions").prompt, "deep");
  EXPECT_EQ(inspected(nested(9), "chat/completions").prompt, "fallback");
}

TEST(InspectRequest, ToolsVisionAndModel) {
  struct Case {
    std::string body;
    bool tools;
    bool vision;
    std::optional<std::string> model;
  };
  // Only a non-empty list counts as tools, and inside "input" only on an item of type
  // additional_tools. Images are found at depth, even within a tool result. An empty model string
  // is kept as "", while a model that is not a string gives no value.
  const Case cases[] = {
      {R"({"tools":[{"type":"function"}],"model":"m"})", true, false, "m"},
      {R"({"tools":[],"model":""})", false, false, ""},
      {R"({"tools":{"a":1},"model":5})", false, false, std::nullopt},
      // Tools declared in an input item count; an empty declaration does not.
      {R"({"input":[{"type":"additional_tools","tools":[{"type":"function","name":"f"}]}]})", true,
       false, std::nullopt},
      {R"({"input":[{"type":"additional_tools","tools":[]},{"type":"message","tools":[{}]}]})",
       false, false, std::nullopt},
      {R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"x"}]}]})", false,
       true, std::nullopt},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"image","source":{}}]}]}]})",
       false, true, std::nullopt},
      // "input" without an image does not stop the search of "messages".
      {R"({"input":"x","messages":[{"role":"user","content":[{"type":"image_url"}]}]})", false,
       true, std::nullopt},
      // Other members are not searched.
      {R"({"system":[{"type":"image"}],"prompt":[{"type":"image"}]})", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto in = inspected(c.body, "responses");
    EXPECT_EQ(in.requires_tools, c.tools) << c.body;
    EXPECT_EQ(in.requires_vision, c.vision) << c.body;
    EXPECT_EQ(in.requested_model, c.model) << c.body;
    EXPECT_EQ(in.endpoint, "responses");
  }
}

TEST(InspectRequest, TokenEstimate) {
  struct Case {
    std::string body;
    std::uint64_t tokens;
  };
  // Units are divided by four and rounded up, with a minimum of one token: 21 units give 6, and an
  // empty body gives 1. The image part comes to 1024 tokens, with nothing added for its member
  // names or its URL.
  const Case cases[] = {
      // role 4 + user 4 + content 7 + hello 5 = 20 units
      {R"({"messages":[{"role":"user","content":"hello"}]})", 5},
      {R"({})", 1},
      {R"([])", 1},
      {R"({"messages":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})",
       1024},
      {R"({"prompt":"é"})", 1},
      // numbers, booleans and null count 4 each; empty containers 0
      {R"({"system":[1,true,null],"tools":[],"instructions":""})", 3},
      // members outside the counted ones add nothing
      {R"({"model":"a very long model name that is not counted","messages":"ab"})", 1},
      // 17 ASCII letters and one "é": 21 units
      {R"({"input":")" + repeat("a", 17) + R"(é"})", 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inspected(c.body, "chat/completions").estimated_context_tokens, c.tokens) << c.body;
  }
  // units() gives the raw sum before the division. Member names count too: in the object below,
  // "ab" 2, the number 4 and "c" 1 make 7.
  EXPECT_EQ(estimate_request_tokens::units(body(R"("é")")), 4u);
  EXPECT_EQ(estimate_request_tokens::units(body(R"("a")")), 1u);
  EXPECT_EQ(estimate_request_tokens::units(body(R"({"ab":[1,"c"]})")), 2u + 4u + 1u);
  // Long strings are counted several bytes at a time: characters of two,
  // three and four bytes (4 each) at every offset, among ASCII (1 each).
  for (std::size_t lead = 0; lead <= 16; ++lead) {
    const std::string text = repeat("a", lead) + "é€😀" + repeat("b", 9);
    EXPECT_EQ(estimate_request_tokens::units(body("\"" + text + "\"")), lead + 3 * 4 + 9) << lead;
  }
  // Prompts of many kilobytes, longer than one round of lane sums.
  std::string text;
  std::uint64_t expected = 0;
  for (std::size_t k = 0; k < 2000; ++k) {
    // Every seventh character is wide, 286 of the 2000, so the sum is 286 × 4 + 1714 = 2858. The
    // expected value grows one character at a time, independent of the block-wise count under
    // test.
    const bool wide = k % 7 == 3;
    text += wide ? "é" : "a";
    expected += wide ? 4 : 1;
  }
  EXPECT_EQ(estimate_request_tokens::units(body("\"" + text + "\"")), expected);
  // A lead byte in the same lane of every sixteen bytes: the most a lane sums.
  EXPECT_EQ(estimate_request_tokens::units(body("\"" + repeat("é", 3000) + "\"")), 3000u * 4);
}

TEST(SessionId, Precedence) {
  struct Case {
    HeaderMap headers;
    std::string body;
    std::optional<std::string> id;
  };
  const std::string all =
      R"({"metadata":{"user_id":"u"},"conversation":"c","prompt_cache_key":"k","previous_response_id":"r"})";
  // The header is tried first, whatever the case of its name, and even an empty value wins; a
  // value with non-ASCII bytes is passed over, though a tab is accepted. Of repeated headers the
  // first counts. In the body metadata.user_id leads, and prompt_cache_key comes before
  // previous_response_id. Members that are not strings are skipped, and a body that is not an
  // object gives no id.
  const Case cases[] = {
      {{{"X-Vantrel-Session-Id", "s1"}}, all, "s1"},
      {{{"x-vantrel-session-id", ""}}, all, ""},
      {{{"x-vantrel-session-id", "tab\tok"}}, "{}", "tab\tok"},
      {{{"x-vantrel-session-id", "caf\xc3\xa9"}}, all, "u"},
      {{{"x-vantrel-session-id", "first"}, {"x-vantrel-session-id", "second"}}, "{}", "first"},
      {{}, all, "u"},
      {{}, R"({"metadata":{"user_id":7},"conversation":"c"})", "c"},
      {{}, R"({"conversation":{"id":"c"},"prompt_cache_key":"k","previous_response_id":"r"})", "k"},
      {{}, R"({"previous_response_id":"r"})", "r"},
      {{}, R"({"prompt_cache_key":""})", ""},
      {{}, R"({"metadata":"u"})", std::nullopt},
      {{}, R"("text")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_id(c.headers, body(c.body)), c.id) << c.body;
  }
}

}  // namespace
}  // namespace vantrel::traffic
