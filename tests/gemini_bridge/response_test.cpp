/*
 * Feeds chat-completion answers, written as JSON text, through response() and checks the
 * Gemini-shaped result. J() parses the text and convert() serializes the result again, so
 * comparisons made through it cover a whole string, member order included. Tests that need a
 * single member or the error itself call response() directly, since convert() records a failure
 * whenever there is no result.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "gemini_bridge/gemini_bridge.hpp"

namespace vantrel::gemini_bridge {
namespace {

// A parse failure is recorded without ending the test; the null value returned then avoids reading
// an empty result.
bj::value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// The empty string returned on failure equals no JSON text, so the caller's comparison fails too.
std::string convert(std::string_view answer) {
  auto out = response(J(answer));
  EXPECT_TRUE(out) << answer << " -> " << (out ? "" : out.error().message());
  return out ? json::write(*out) : "";
}

TEST(GeminiResponse, TextToolCallsAndUsage) {
  // The second tool call has an object where a string of JSON is wanted and lacks id and name: it
  // still yields a functionCall, with empty args and null for both.
  EXPECT_EQ(
      convert(R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Sunny.",
      "tool_calls":[{"id":"call_2_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
                    {"function":{"arguments":{"not":"a string"}}}]},"finish_reason":"tool_calls"},
      {"message":{"content":"second choice ignored"}}],
      "usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})"),
      R"({"candidates":[{"content":{"parts":[{"text":"Sunny."},)"
      R"({"functionCall":{"args":{"city":"Paris"},"id":"call_2_1","name":"get_weather"}},)"
      R"({"functionCall":{"args":{},"id":null,"name":null}}],"role":"model"},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"candidatesTokenCount":3,"promptTokenCount":12,"totalTokenCount":15}})");
}

TEST(GeminiResponse, EmptyMessageAndMissingUsage) {
  EXPECT_EQ(
      convert(R"({"choices":[{"message":{"content":null}}]})"),
      R"({"candidates":[{"content":{"parts":[],"role":"model"},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"candidatesTokenCount":null,"promptTokenCount":null,"totalTokenCount":null}})");
  // An empty string still makes a text part, unlike null content above, and the count 1.5 passes
  // through unrounded.
  EXPECT_EQ(
      convert(R"({"choices":[{"message":{"content":""}}],"usage":{"prompt_tokens":1.5}})"),
      R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"candidatesTokenCount":null,"promptTokenCount":1.5,"totalTokenCount":null}})");
}

TEST(GeminiResponse, FinishReasonMapping) {
  struct Case {
    const char* reason;  // JSON text, or null for no member
    const char* gemini;
  };
  // Matching is exact, so "LENGTH" gets the same STOP as null, a number or an absent member.
  const Case cases[] = {{R"("stop")", "STOP"},
                        {R"("length")", "MAX_TOKENS"},
                        {R"("content_filter")", "SAFETY"},
                        {R"("tool_calls")", "STOP"},
                        {"null", "STOP"},
                        {nullptr, "STOP"},
                        {R"("LENGTH")", "STOP"},
                        {"7", "STOP"}};
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for single ones; the literal without a reason bypasses fmt
    // and needs none.
    std::string answer =
        c.reason ? fmt::format(R"({{"choices":[{{"message":{{}},"finish_reason":{}}}]}})", c.reason)
                 : std::string(R"({"choices":[{"message":{}}]})");
    auto out = response(J(answer));
    ASSERT_TRUE(out) << answer;
    EXPECT_EQ(out->at_pointer("/candidates/0/finishReason"), c.gemini) << answer;
  }
}

TEST(GeminiResponse, Failures) {
  for (const char* answer :
       {R"({})", R"({"choices":[]})", R"({"choices":null})", R"([])", R"("x")"}) {
    auto out = response(J(answer));
    ASSERT_FALSE(out) << answer;
    EXPECT_EQ(out.error().message(), "Upstream returned no completion") << answer;
  }
  // The outer JSON is valid, so J() succeeds; the arguments string holds the cut-off text {"a":
  // and fails the whole answer, although some content was present.
  auto bad = response(J(R"({"choices":[{"message":{"content":"partial",
      "tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":"}}]}}]})"));
  ASSERT_FALSE(bad);
  // rfind at position 0 tests for a prefix, leaving the parser's own wording after it open.
  EXPECT_EQ(bad.error().message().rfind("invalid JSON", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace vantrel::gemini_bridge
