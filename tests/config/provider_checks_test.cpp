#include "config/provider_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/text.hpp"

namespace vantrel::config {
namespace {

std::string outcome(const Result<void>& r) {
  return r ? "ok" : r.error().message();
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\u00A0\u3000id\u2009\u200A"), "id");
  EXPECT_EQ(trim("\u200Bid"), "\u200Bid");  // zero-width space is not white space
  EXPECT_EQ(trim(" \u00E9 "), "\u00E9");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xC2"), "\xC2");  // a truncated sequence is kept
}

TEST(ValidateProvider, MessagesInCheckOrder) {
  struct Case {
    std::string id, name, url, expected;
  };
  const std::string chars =
      "Provider ID may contain only letters, numbers, hyphens and underscores";
  const std::string required = "Provider ID and name are required";
  const std::string url = "Provider URL must use HTTPS or loopback HTTP";
  const Case cases[] = {
      {"open-router_1", "OpenRouter", "https://openrouter.ai/api/v1", "ok"},
      {"   ", "Name", "https://x", required},
      {"p", " \t", "https://x", required},
      {"", "Name", "bad", required},
      {"my provider", "Name", "https://x", chars},
      {"my.provider", "Name", "https://x", chars},
      {"caf\u00E9", "Name", "https://x", chars},
      {"p", "Name", "http://127.0.0.1:11434/v1", "ok"},
      {"p", "Name", "http://localhost:8080/api", "ok"},
      {"p", "Name", "http://localhost", "ok"},
      {"p", "Name", "http://example.com/v1", url},
      {"p", "Name", "http://localhost.evil.com/v1", url},
      {"p", "Name", "http://127.0.0.1.nip.io/v1", url},
      {"p", "Name", "http://127.0.0.1:80x/v1", url},
      {"p", "Name", "http://localhost@evil.com/v1", url},
      {"p", "Name", "http://127.0.0.1@evil.com/v1", url},
      {"p", "Name", "HTTPS://api.example.com", url},
      {"p", "Name", "HTTP://localhost:1234", url},
      {"p", "Name", " https://api.example.com", url},
      {"p", "Name", "ftp://localhost", url},
  };
  for (const auto& c : cases) {
    Provider p;
    p.id = c.id;
    p.name = c.name;
    p.base_url = c.url;
    EXPECT_EQ(outcome(validate_provider(p)), c.expected) << c.id << " " << c.url;
  }
}

TEST(ValidateModel, MessagesInCheckOrder) {
  AppConfig config = AppConfig::make_default();
  Provider p;
  p.id = "p";
  config.providers = {p, Provider{.id = "q"}};
  Model existing;
  existing.id = "m1";
  existing.provider_id = "p";
  existing.model_id = "gpt-x";
  existing.name = "GPT X";
  config.models = {existing};

  auto check = [&](auto change) {
    Model m;
    m.id = "m2";
    m.provider_id = "p";
    m.model_id = "other";
    m.name = "Other";
    change(m);
    return outcome(validate_model(config, m));
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(check([](Model&) {}), "ok");
  EXPECT_EQ(check([](Model& m) { m.id = " "; }),
            "Model ID, provider model ID and name are required");
  EXPECT_EQ(check([](Model& m) { m.name = ""; }),
            "Model ID, provider model ID and name are required");
  EXPECT_EQ(check([](Model& m) {
              m.model_id = "\t";
              m.provider_id = "gone";
            }),
            "Model ID, provider model ID and name are required");
  EXPECT_EQ(check([](Model& m) { m.provider_id = "gone"; }), "Select an existing provider");
  EXPECT_EQ(check([](Model& m) { m.model_id = "gpt-x"; }),
            "This model ID already exists for this provider.");
  EXPECT_EQ(check([](Model& m) { m.model_id = " gpt-x "; }),
            "This model ID already exists for this provider.");
  EXPECT_EQ(check([](Model& m) {
              m.model_id = "gpt-x";
              m.provider_id = "q";
            }),
            "ok");
  EXPECT_EQ(check([](Model& m) {
              m.id = "m1";
              m.model_id = "gpt-x";
            }),
            "ok");  // itself
  EXPECT_EQ(check([](Model& m) { m.model_id = "GPT-X"; }), "ok");
  EXPECT_EQ(check([](Model& m) { m.input_cost_per_million = -0.01; }),
            "Model pricing cannot be negative");
  EXPECT_EQ(check([](Model& m) { m.output_cost_per_million = kInf; }),
            "Model pricing cannot be negative");
  EXPECT_EQ(check([](Model& m) { m.cache_cost_per_million = std::nan(""); }),
            "Model pricing cannot be negative");
  EXPECT_EQ(check([](Model& m) {
              m.input_cost_per_million = -0.0;
              m.output_cost_per_million = 0;
            }),
            "ok");
}

}  // namespace
}  // namespace vantrel::config
