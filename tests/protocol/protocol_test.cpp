/*
 * Pins the small helpers shared by the protocol code to exact results: names parsed to a Protocol,
 * error bodies, member lookups and message texts. Each test calls them directly and shares no
 * state with the others. Error bodies are compared as written JSON, so member order and escaping
 * count as much as content. Failed results are checked by their full message.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace vantrel::protocol {
namespace {

TEST(ProtocolParse, AcceptsExactNamesOnly) {
  struct Case {
    const char* text;
    Protocol expected;
  };
  // An empty name selects chat completions, and that protocol alone has two spellings.
  const Case accepted[] = {
      {"", Protocol::ChatCompletions},
      {"chat_completions", Protocol::ChatCompletions},
      {"chat/completions", Protocol::ChatCompletions},
      {"responses", Protocol::Responses},
      {"messages", Protocol::Messages},
  };
  for (const auto& c : accepted) {
    auto p = parse(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(*p, c.expected) << c.text;
  }
  for (const char* bad :
       {"Messages", " responses", "responses ", "chat-completions", "gemini", " "}) {
    // Nothing is trimmed or lowercased: " responses" fails, and the message repeats it with its
    // space.
    auto p = parse(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), std::string("Unsupported API protocol: ") + bad);
  }
}

TEST(ProtocolError, ShapesPerClient) {
  const std::string message = "He said \"no\"\nthen left";
  const std::string openai =
      R"({"error":{"code":"protocol_error","message":"He said \"no\"\nthen left","type":"vantrel_proxy_error"}})";
  // Chat completions and responses clients share one error shape; messages clients get a different
  // one.
  EXPECT_EQ(json::write(error(Protocol::ChatCompletions, message)), openai);
  EXPECT_EQ(json::write(error(Protocol::Responses, message)), openai);
  EXPECT_EQ(
      json::write(error(Protocol::Messages, message)),
      R"({"error":{"message":"He said \"no\"\nthen left","type":"api_error"},"type":"error"})");
}

TEST(ProtocolAccessors, GiveEmptyResultsForWrongShapes) {
  auto v = json::parse(R"({"s":"x","n":5,"a":[1,2],"o":{"k":1}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(text(*v, "s"), "x");
  EXPECT_EQ(text(*v, "n"), "");
  EXPECT_EQ(text(*v, "missing"), "");
  EXPECT_EQ(array(*v, "a").size(), 2u);
  EXPECT_TRUE(array(*v, "o").empty());
  EXPECT_TRUE(array(*v, "missing").empty());
  // A lookup in an array gives an empty result just as a missing member does, so callers need no
  // type check first.
  bj::value not_object = bj::array{1, 2};
  EXPECT_EQ(text(not_object, "s"), "");
  EXPECT_TRUE(array(not_object, "a").empty());
}

TEST(ProtocolMessages, FillPlaceholdersVerbatim) {
  EXPECT_EQ(unsupported_feature_message("multiple choices (n > 1)"),
            "Cross-protocol conversion does not support multiple choices (n > 1). Use a model "
            "with the client's native API for this feature.");
  EXPECT_EQ(missing_field_message("call_id"), "Missing call_id in protocol content");
  Result<int> r = missing_field("name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Missing name in protocol content");
}

}  // namespace
}  // namespace vantrel::protocol
