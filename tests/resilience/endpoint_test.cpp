#include "resilience/endpoint.hpp"

#include <gtest/gtest.h>

namespace vantrel::resilience {
namespace {

TEST(EndpointUrl, JoinsWithoutDoublingV1) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.x.com/v1", "/v1/messages", "https://api.x.com/v1/messages"},
      {"https://api.x.com/v1///", "/v1/chat/completions", "https://api.x.com/v1/chat/completions"},
      {"http://127.0.0.1:11434", "/v1/chat/completions",
       "http://127.0.0.1:11434/v1/chat/completions"},
      {"https://openrouter.ai/api/v1", "/v1/responses", "https://openrouter.ai/api/v1/responses"},
      {"https://x.com/v10", "/v1/messages", "https://x.com/v10/v1/messages"},
      {"", "/v1/messages", "/v1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_url(c.base, c.path), c.url) << c.base;
}

}  // namespace
}  // namespace vantrel::resilience
