/*
 * Checks how a debug chat request is validated and turned into the JSON body for the gateway. Each
 * test starts from one valid request, changes it, and compares either the first error message or
 * the whole written body. Validation comes before building, and the conversation size is tested in
 * both: for the history alone, then for the history with the new turn. Bodies are compared as
 * compact text with sorted keys, so a stray or misnamed key fails the test.
 */
#include "debug_curl/chat_body.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json.hpp"

namespace vantrel::debug_curl {
namespace {

namespace bj = boost::json;

bj::value parse(std::string_view text) {
  // Dereferences the result unchecked, so pass valid JSON only; a malformed literal is a mistake
  // in the test itself.
  return *json::parse(text);
}

// Valid as it stands, so a test that changes one field knows which field caused the error.
ChatRequest chat(std::string endpoint = "chat/completions") {
  ChatRequest r;
  r.target = "vantrel/auto";
  r.endpoint = std::move(endpoint);
  r.prompt = "hi";
  return r;
}

// The first failure of the checks and the body, or "ok".
std::string outcome(const ChatRequest& request) {
  // The body is built only once the checks have passed, so an error from `chat_body` means that
  // the request was acceptable up to that point.
  if (auto checked = check_chat_request(request); !checked) return checked.error().message();
  auto body = chat_body(request);
  return body ? "ok" : body.error().message();
}

// `content` is any JSON value, so that cases can also build turns with content of the wrong type,
// such as a number.
bj::value turn(std::string_view role, bj::value content) {
  bj::object t;
  t["role"] = role;
  t["content"] = std::move(content);
  return t;
}

TEST(ChatChecks, TargetPromptEndpointHistoryAndParameters) {
  // One message covers both a bad target and a bad prompt, so cases expecting it must leave the
  // other field valid to prove anything.
  constexpr std::string_view kPrompt = "Select a target and enter a prompt (maximum 32,000 bytes)";
  struct Case {
    std::string name;
    std::function<void(ChatRequest&)> change;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"plain", [](ChatRequest&) {}, "ok"},
      {"bare prefix", [](ChatRequest& r) { r.target = "vantrel/"; }, "ok"},
      {"foreign target", [](ChatRequest& r) { r.target = "openai/gpt"; }, kPrompt},
      {"target before endpoint",
       [](ChatRequest& r) {
         // Both fields are wrong here. Getting the prompt message rather than "Invalid API format"
         // shows that the target is checked ahead of the endpoint.
         r.target = "x";
         r.endpoint = "bad";
       },
       kPrompt},
      {"prompt of 32000 bytes", [](ChatRequest& r) { r.prompt = std::string(32000, 'a'); }, "ok"},
      {"prompt of 32001 bytes", [](ChatRequest& r) { r.prompt = std::string(32001, 'a'); },
       kPrompt},
      {"blank prompt", [](ChatRequest& r) { r.prompt = " \t\n\u3000"; }, kPrompt},
      {"parts prompt", [](ChatRequest& r) { r.prompt = parse(R"([{"type":"text","text":"hi"}])"); },
       "ok"},
      {"empty parts", [](ChatRequest& r) { r.prompt = bj::array(); }, kPrompt},
      {"number prompt", [](ChatRequest& r) { r.prompt = 5; }, kPrompt},
      {"endpoint", [](ChatRequest& r) { r.endpoint = "chat_completions"; }, "Invalid API format"},
      {"100 turns",
       [](ChatRequest& r) { r.history = std::vector<bj::value>(100, turn("user", "a")); }, "ok"},
      {"101 turns",
       [](ChatRequest& r) { r.history = std::vector<bj::value>(101, turn("user", "a")); },
       "Invalid debug conversation"},
      {"system turn",
       [](ChatRequest& r) { r.history = std::vector<bj::value>{turn("system", "a")}; },
       "Invalid debug conversation"},
      {"number content",
       [](ChatRequest& r) { r.history = std::vector<bj::value>{turn("assistant", 1)}; },
       "Invalid debug conversation"},
      {"turn not an object",
       [](ChatRequest& r) { r.history = std::vector<bj::value>{bj::value("hi")}; },
       "Invalid debug conversation"},
      {"parameters not an object", [](ChatRequest& r) { r.parameters = parse("[1]"); },
       "Parameters must be an object"},
      {"line break in session id", [](ChatRequest& r) { r.session_id = "s\r\nx-injected: 1"; },
       "Invalid session id: line breaks and NUL bytes are not allowed"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so that no change carries over into the next one.
    ChatRequest r = chat();
    c.change(r);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
}

TEST(ChatChecks, ConversationSizeAtItsBoundaries) {
  // One history turn whose compact JSON is exactly 24 MiB.
  const std::string frame = R"([{"content":"","role":"user"}])";
  // The frame is 30 bytes with empty content, and each 'a' adds one byte because it needs no
  // escaping, so frame and fill together land exactly on the limit.
  const std::string fill(kMaxConversationBytes - frame.size(), 'a');
  ChatRequest at_limit = chat();
  at_limit.history = std::vector<bj::value>{turn("user", bj::string(fill))};
  // Guards the arithmetic: if the compact form changed, the boundary cases below would no longer
  // sit on the boundary.
  ASSERT_EQ(
      json::write(bj::value(bj::array(at_limit.history->begin(), at_limit.history->end()))).size(),
      kMaxConversationBytes);
  // The history fits; with the new turn the conversation does not.
  EXPECT_EQ(outcome(at_limit), "Debug conversation exceeds 24 MB");

  // One byte more and the history is over the limit by itself, which the checks report with a
  // different message from the one for history plus new turn.
  ChatRequest over = chat();
  over.history = std::vector<bj::value>{turn("user", bj::string(fill + "a"))};
  EXPECT_EQ(outcome(over), "Invalid debug conversation");

  // The whole conversation of exactly 24 MiB is still sent.
  const std::string two_turns = R"([{"content":"","role":"user"},{"content":"hi","role":"user"}])";
  // `two_turns` is the 30-byte frame plus a comma and the 30-byte turn for the prompt "hi", 61
  // bytes in all. Taking its size from the limit leaves the room for the first turn's content.
  ChatRequest whole = chat();
  whole.history = std::vector<bj::value>{
      turn("user", bj::string(kMaxConversationBytes - two_turns.size(), 'a'))};
  EXPECT_EQ(outcome(whole), "ok");
}

TEST(ChatBody, KeysSortedTurnAppendedParametersOverTheBody) {
  ChatRequest r = chat();
  // The extra `name` key shows that a history turn is passed on whole, not rebuilt from its role
  // and content.
  bj::object extra = parse(R"({"role":"assistant","content":"earlier","name":"kept"})").as_object();
  r.history = std::vector<bj::value>{turn("user", "first"), extra};
  // `max_output_tokens` has to come out as `max_tokens` for this endpoint, while the other
  // parameters keep their names.
  r.parameters = parse(R"({"stream":true,"temperature":0.5,"max_output_tokens":9})");
  auto body = chat_body(r);
  ASSERT_TRUE(body);
  EXPECT_EQ(
      json::write(bj::value(*body)),
      R"({"max_tokens":9,"messages":[{"content":"first","role":"user"},)"
      R"({"content":"earlier","name":"kept","role":"assistant"},{"content":"hi","role":"user"}],)"
      R"("model":"vantrel/auto","stream":true,"temperature":0.5})");
}

TEST(ChatBody, TokenLimitNamedForTheEndpointAndTheModelReplaceable) {
  struct Case {
    std::string endpoint;
    std::string expected;
  };
  // "responses" puts the conversation under `input` and the limit under `max_output_tokens`; the
  // other two endpoints use `messages` and `max_tokens`.
  const Case cases[] = {
      {"responses",
       R"({"input":[{"content":"hi","role":"user"}],"max_output_tokens":2,"model":"vantrel/other"})"},
      {"messages",
       R"({"max_tokens":2,"messages":[{"content":"hi","role":"user"}],"model":"vantrel/other"})"},
      {"chat/completions",
       R"({"max_tokens":2,"messages":[{"content":"hi","role":"user"}],"model":"vantrel/other"})"},
  };
  for (const auto& c : cases) {
    ChatRequest r = chat(c.endpoint);
    // Both limits given: `max_tokens` is visited last and wins.
    r.parameters = parse(R"({"max_tokens":2,"max_output_tokens":1,"model":"vantrel/other"})");
    auto body = chat_body(r);
    ASSERT_TRUE(body) << c.endpoint;
    // Comparing the whole text also proves that the two limits were merged: a second limit key
    // left in the body would fail here.
    EXPECT_EQ(json::write(bj::value(*body)), c.expected) << c.endpoint;
  }
}

}  // namespace
}  // namespace vantrel::debug_curl
