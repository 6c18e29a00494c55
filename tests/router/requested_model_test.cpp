#include "router/requested_model.hpp"

#include <gtest/gtest.h>

#include "router/fixtures.hpp"

namespace vantrel::router {
namespace {

using testing::model;
using testing::provider;

constexpr const char* kUnknownTail = ". Use a configured model or an vantrel/ route ID.";
constexpr const char* kAmbiguousTail = ". Use <provider>/<model> to select a provider explicitly.";

// Two providers offer "gpt-x"; "claude" is unique and its model disabled.
config::AppConfig catalog() {
  config::AppConfig c;
  c.providers = {provider("p1"), provider("p2")};
  c.models = {model("m1", "p1"), model("m2", "p2"), model("m3", "p1", /*enabled=*/false)};
  c.models[0].model_id = "gpt-x";
  c.models[1].model_id = "gpt-x";
  c.models[2].model_id = "claude";
  config::RouteRule fast;
  fast.id = "fast";
  fast.strategy = vantrel::config::RouteStrategy::Fixed;
  c.routes = {fast};
  return c;
}

TEST(NormalizeRequestedModel, CanonicalForms) {
  const auto c = catalog();
  const std::pair<const char*, const char*> cases[] = {
      {"auto", "vantrel/auto"},
      {"vantrel/auto", "vantrel/auto"},
      {"vantrel/anything", "vantrel/anything"},
      {"vantrel/", "vantrel/"},
      {"vantrel/model/m3", "vantrel/model/m3"},  // disabled models count
      {"vantrel/model/claude", "vantrel/model/m3"},
      {"vantrel/model/p1/gpt-x", "vantrel/model/m1"},
      {"p2/gpt-x", "vantrel/model/m2"},
      {"model/p2/gpt-x", "vantrel/model/m2"},
      {"model/claude", "vantrel/model/m3"},
      {"m1", "vantrel/model/m1"},
      {"claude", "vantrel/model/m3"},
      {"route/fast", "vantrel/fast"},
      {"vantrel/route/fast", "vantrel/fast"},
  };
  for (const auto& [requested, expected] : cases) {
    auto r = normalize_requested_model(c, std::string(requested));
    ASSERT_TRUE(r) << requested << ": " << r.error().message();
    EXPECT_EQ(*r, std::optional<std::string>(expected)) << requested;
  }
  auto none = normalize_requested_model(c, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(NormalizeRequestedModel, Errors) {
  const auto c = catalog();
  const std::pair<const char*, const char*> cases[] = {
      {"gpt-x", kAmbiguousTail},
      {"vantrel/model/gpt-x", kAmbiguousTail},
      {"model/gpt-x", kAmbiguousTail},
      {"Auto", kUnknownTail},
      {"gpt-y", kUnknownTail},
      {"route/slow", kUnknownTail},
      {"vantrel/route/slow", kUnknownTail},
      {"vantrel/model/nothing", kUnknownTail},
      {"P1/gpt-x", kUnknownTail},
      {"mod", kUnknownTail},
  };
  for (const auto& [requested, tail] : cases) {
    auto r = normalize_requested_model(c, std::string(requested));
    ASSERT_FALSE(r) << requested;
    const std::string head = tail == kUnknownTail ? "Unknown model: " : "Ambiguous model: ";
    EXPECT_EQ(r.error().message(), head + requested + tail);
  }
}

TEST(NormalizeRequestedModel, QualifiedNamesBeatIds) {
  // A model whose id looks like another's provider-qualified name loses to it.
  auto c = catalog();
  c.models.push_back(model("p1/gpt-x", "p2"));
  c.models.back().model_id = "other";
  auto r = normalize_requested_model(c, std::string("p1/gpt-x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<std::string>("vantrel/model/m1"));
}

}  // namespace
}  // namespace vantrel::router
