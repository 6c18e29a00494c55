/*
 * Checks how a provider's answer is judged and how a bad one is put into words. validate takes the
 * HTTP status, the raw body and perhaps the key; it returns success or an error whose message is a
 * headline followed by an excerpt of the body. The pretty printer and the status line are tested
 * on their own below, since their output shows up inside those messages. Expected texts are
 * compared byte for byte, so a change of wording or indent in any of them shows here.
 */
#include "provider_test/validate.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "provider_test/pretty_json.hpp"
#include "provider_test/status_line.hpp"

namespace vantrel::provider_test {
namespace {

// Headline for an answer that came with status 200 but was still judged bad; with other statuses
// the headline is the HTTP status line.
constexpr std::string_view kInvalid = "Provider returned an API error or invalid model response";

// Turns both outcomes into one string, so that a table can compare them; "ok" stands for success.
std::string judged(std::uint16_t status, std::string_view body,
                   std::optional<std::string> key = std::nullopt) {
  auto r = validate(status, body, key);
  return r ? "ok" : r.error().message();
}

// A good answer is a 2xx JSON object without an error sign, holding text that is not blank, or
// some reasoning. Any choice may supply it, so an empty first choice followed by "OK" passes.
TEST(Validate, AnswerShapes) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    bool ok;
  };
  // An empty answer still passes when it was cut at the token limit after the model had produced
  // something. For chat that takes finish_reason "length", the role "assistant" and a whole token
  // count above zero: 16 passes, while 0, 16.0 and the role "user" each fail. For messages, 16
  // output tokens pass and -1 fails. A null error member counts as no error, but a filled one
  // outweighs good text beside it.
  const Case cases[] = {
      {"chat text", 200, R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})", true},
      {"chat blank text", 200, R"({"choices":[{"message":{"role":"assistant","content":"  \n"}}]})",
       false},
      {"chat second choice", 200,
       R"({"choices":[{"message":{"content":""}},{"message":{"content":"OK"}}]})", true},
      {"chat content parts", 200,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"OK"}]}}]})", true},
      {"chat thinking part", 200, R"({"choices":[{"message":{"content":[{"thinking":"hm"}]}}]})",
       true},
      {"chat reasoning_content", 200,
       R"({"choices":[{"message":{"content":null,"reasoning_content":"hm"}}]})", true},
      {"chat reasoning", 200, R"({"choices":[{"message":{"content":"","reasoning":"hm"}}]})", true},
      {"chat cut at length", 200,
       R"({"choices":[{"finish_reason":"length","message":{"role":"assistant","content":""}}],"usage":{"completion_tokens":16}})",
       true},
      {"chat cut without tokens", 200,
       R"({"choices":[{"finish_reason":"length","message":{"role":"assistant","content":""}}],"usage":{"completion_tokens":0}})",
       false},
      {"chat cut with fractional tokens", 200,
       R"({"choices":[{"finish_reason":"length","message":{"role":"assistant","content":""}}],"usage":{"completion_tokens":16.0}})",
       false},
      {"chat cut, other role", 200,
       R"({"choices":[{"finish_reason":"length","message":{"role":"user","content":""}}],"usage":{"completion_tokens":16}})",
       false},
      {"empty choices", 200, R"({"choices":[]})", false},
      {"messages text", 200, R"({"type":"message","content":[{"type":"text","text":"OK"}]})", true},
      {"messages thinking", 200, R"({"content":[{"type":"thinking","thinking":"hm"}]})", true},
      {"messages cut short", 200,
       R"({"type":"message","content":[],"stop_reason":"max_tokens","usage":{"output_tokens":16}})",
       true},
      {"messages cut short, no tokens", 200,
       R"({"type":"message","content":[],"stop_reason":"max_tokens","usage":{"output_tokens":-1}})",
       false},
      {"responses reasoning only", 200, R"({"output":[{"type":"reasoning","summary":[]}]})", true},
      {"responses message", 200,
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"OK"}]}]})", true},
      {"responses empty message", 200, R"({"output":[{"type":"message","content":[{"text":""}]}]})",
       false},
      {"error member", 200,
       R"({"error":{"message":"bad"},"choices":[{"message":{"content":"OK"}}]})", false},
      {"null error member", 200, R"({"error":null,"choices":[{"message":{"content":"OK"}}]})",
       true},
      {"error type", 200, R"({"type":"error","content":[{"text":"OK"}]})", false},
      {"failed status", 200, R"({"status":"failed","output":[{"type":"reasoning"}]})", false},
      {"not 2xx with output", 400, R"({"choices":[{"message":{"content":"OK"}}]})", false},
      {"array body", 200, R"([{"content":"OK"}])", false},
      {"not JSON", 200, "OK", false},
  };
  for (const auto& c : cases) {
    auto r = validate(c.status, c.body, std::nullopt);
    // The error is read only when there is one; reading it from a successful result would be
    // invalid.
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message());
  }
}

TEST(Validate, FailureTexts) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> key;
    std::string expected;
  };
  // The excerpt is the error member alone if there is one, else the whole body, else the plain
  // text. The key is trimmed before it is searched for, and it must also be found where JSON
  // escapes it: a"b\c stands in the body as a\"b\\c. A blank key is skipped, or the two spaces in
  // "a  b" would be replaced. Each of the two invalid bytes becomes its own replacement character,
  // EF BF BD.
  const Case cases[] = {
      {"error member alone, pretty", 200,
       R"({"id":"x","error":{"type":"invalid","message":"no","code":null}})", std::nullopt,
       std::string(kInvalid) +
           "\n{\n  \"code\": null,\n  \"message\": \"no\",\n  \"type\": \"invalid\"\n}"},
      {"whole body without error", 200, R"({"choices":[],"usage":{}})", std::nullopt,
       std::string(kInvalid) + "\n{\n  \"choices\": [],\n  \"usage\": {}\n}"},
      {"empty 502", 502, "", std::nullopt,
       "Provider returned HTTP 502 Bad Gateway\nEmpty response body"},
      {"blank body", 200, " \n ", std::nullopt, std::string(kInvalid) + "\nEmpty response body"},
      {"key in the error", 401,
       R"({"error":{"message":"Incorrect API key provided: sk-live-123"}})",
       std::string(" sk-live-123 "),
       "Provider returned HTTP 401 Unauthorized\n{\n  \"message\": \"Incorrect API key provided: "
       "[REDACTED]\"\n}"},
      {"key in plain text", 403, "key sk-live-123 refused; sk-live-123", std::string("sk-live-123"),
       "Provider returned HTTP 403 Forbidden\nkey [REDACTED] refused; [REDACTED]"},
      {"key escaped inside JSON", 401, R"({"error":"bad key a\"b\\c"})", std::string("a\"b\\c"),
       "Provider returned HTTP 401 Unauthorized\n\"bad key [REDACTED]\""},
      {"blank key redacts nothing", 401, "a  b", std::string("  "),
       "Provider returned HTTP 401 Unauthorized\na  b"},
      {"unknown status", 599, "x", std::nullopt, "Provider returned HTTP 599\nx"},
      {"invalid UTF-8", 500, "bad \xFF\xC3 end", std::nullopt,
       "Provider returned HTTP 500 Internal Server Error\nbad \xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  for (const auto& c : cases) EXPECT_EQ(judged(c.status, c.body, c.key), c.expected) << c.name;
}

// The limit counts characters, not bytes, so a text of two-byte letters is not cut early or in the
// middle of a letter.
TEST(Validate, ExcerptKeepsFourThousandCharacters) {
  std::string page = "<html>";
  for (int i = 0; i < 3000; ++i) page += "\xC3\xA9";  // two bytes, one character
  page.append(2000, 'x');
  page += "</html>";
  auto text = judged(503, page);
  const std::string headline = "Provider returned HTTP 503 Service Unavailable\n";
  // This must stop the test on a mismatch, because the next substr throws when the text is shorter
  // than the headline.
  ASSERT_EQ(text.substr(0, headline.size()), headline);
  const std::string excerpt = text.substr(headline.size());
  // 6 characters of "<html>" and 3000 accented letters leave 994 of the 4000 for the x's, which
  // makes 6 + 6000 + 994 = 7000 bytes. The closing tag falls outside, hence the "xx" at the end.
  EXPECT_EQ(excerpt.size(), 6 + 3000 * 2 + (4000 - 6 - 3000));
  EXPECT_TRUE(excerpt.ends_with("xx"));
}

// The input has its keys out of order at both levels, so sorting must reach nested objects too.
// Empty containers stay on one line, and 1.0 keeps its fraction instead of turning into 1.
TEST(PrettyJson, TwoSpaceIndentSortedKeysCompactScalars) {
  auto value =
      json::parse(R"({"b":[1,2.5,{"z":true,"a":null}],"a":"x\"y","c":{},"d":[],"e":1.0,"f":-3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(pretty_json(*value),
            "{\n  \"a\": \"x\\\"y\",\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"a\": null,\n    "
            "  \"z\": true\n    }\n"
            "  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": 1.0,\n  \"f\": -3\n}");
}

TEST(StatusLine, CodeAndReasonPhrase) {
  EXPECT_EQ(status_line(200), "200 OK");
  EXPECT_EQ(status_line(429), "429 Too Many Requests");
  EXPECT_EQ(status_line(511), "511 Network Authentication Required");
  // A code without a known phrase stands alone, with no space after it.
  EXPECT_EQ(status_line(299), "299");
}

}  // namespace
}  // namespace vantrel::provider_test
