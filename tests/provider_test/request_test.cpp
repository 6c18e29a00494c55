/*
 * Checks how the request that tries out a provider is put together: the endpoint chosen from an
 * API type, the URL, the JSON body and the header list. An endpoint carries a path and a protocol;
 * a path of that kind goes into the URL, and a protocol decides the shape of the body and the way
 * the key is sent. Bodies and headers are compared as whole strings, so the order of their fields
 * counts too.
 */
#include "provider_test/request.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace vantrel::provider_test {
namespace {

using protocol::Protocol;

TEST(TestEndpoint, FromApiType) {
  // An empty API type counts as chat completions, not as an error.
  EXPECT_EQ(test_endpoint("")->path, "chat/completions");
  EXPECT_EQ(test_endpoint("chat_completions")->protocol, Protocol::ChatCompletions);
  EXPECT_EQ(test_endpoint("responses")->path, "responses");
  EXPECT_EQ(test_endpoint("messages")->protocol, Protocol::Messages);
  // Matching is exact: a path, another letter case or a leading space is refused.
  for (auto other : {"chat/completions", "Messages", " responses", "gemini"}) {
    auto e = test_endpoint(other);
    ASSERT_FALSE(e) << other;
    EXPECT_EQ(e.error().message(), "Unsupported API type");
  }
}

TEST(TestUrl, ExactlyOneV1BeforeThePath) {
  struct Case {
    std::string base;
    std::string expected;
  };
  // Trailing slashes are ignored, and v1 is added unless the last path segment is already v1. So
  // "/v1///" gains nothing, while "/v1beta" and a bare "v1" without a slash both get another
  // segment.
  const Case cases[] = {
      {"https://api.x.com", "https://api.x.com/v1/messages"},
      {"https://api.x.com/", "https://api.x.com/v1/messages"},
      {"https://api.x.com/v1", "https://api.x.com/v1/messages"},
      {"https://api.x.com/v1///", "https://api.x.com/v1/messages"},
      {"https://api.x.com/v1beta", "https://api.x.com/v1beta/v1/messages"},
      {"https://x.com/api/v1/", "https://x.com/api/v1/messages"},
      {"/v1", "/v1/messages"},
      {"v1", "v1/v1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(test_url(c.base, "messages"), c.expected) << c.base;
}

TEST(TestBody, PerProtocolWithTheModelAsStored) {
  EXPECT_EQ(json::write(boost::json::value(test_body(Protocol::Responses, " m1 "))),
            R"({"input":"Say OK","max_output_tokens":16,"model":" m1 ","stream":false})");
  // Both protocols that send messages share this text; Responses names its limit and its prompt
  // differently.
  const std::string chat =
      R"({"max_tokens":16,"messages":[{"content":"Say OK","role":"user"}],"model":"m","stream":false})";
  EXPECT_EQ(json::write(boost::json::value(test_body(Protocol::ChatCompletions, "m"))), chat);
  EXPECT_EQ(json::write(boost::json::value(test_body(Protocol::Messages, "m"))), chat);
}

TEST(TestHeaders, KeyByProtocolTrimmedAndOmittedWhenBlank) {
  auto names = [](const resilience::Headers& headers) {
    std::string all;
    for (const auto& h : headers) all += h.name + "=" + h.value + ";";
    return all;
  };
  const std::string common =
      "user-agent=Vantrel/ProviderTest;HTTP-Referer=https://vantrel.dev;X-Title=Vantrel;";
  EXPECT_EQ(names(test_headers(Protocol::Messages, std::string(" k1\n"))),
            common + "anthropic-version=2023-06-01;x-api-key=k1;");
  EXPECT_EQ(names(test_headers(Protocol::Responses, std::string("k1"))),
            common + "Authorization=Bearer k1;");
  EXPECT_EQ(names(test_headers(Protocol::ChatCompletions, std::nullopt)), common);
  EXPECT_EQ(names(test_headers(Protocol::ChatCompletions, std::string(" "))), common);
  // The key is the last field added, and it must carry the sensitive mark.
  EXPECT_TRUE(test_headers(Protocol::Messages, std::string("k")).back().sensitive);
}

}  // namespace
}  // namespace vantrel::provider_test
