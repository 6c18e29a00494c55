/*
 * Checks two validators of a routing rule against a small catalogue. validate_rule judges the rule
 * as written, and validate_available_rule judges what remains once repeated and unknown candidate
 * ids are dropped, then also needs a candidate that can be served. The tests compare whole
 * messages, so they show which check answered first and not just that one failed. Changing the
 * order of the checks or a message therefore breaks them.
 */
#include "router/validate_rule.hpp"

#include <gtest/gtest.h>

#include "router/fixtures.hpp"

namespace vantrel::router {
namespace {

using testing::model;
using testing::provider;
using testing::rule;

constexpr const char* kIdMessage =
    "Use lowercase letters, numbers, hyphens or underscores for the route ID";
constexpr const char* kCountMessage =
    "Select one model for a fixed route, or multiple candidates for other strategies";
constexpr const char* kSettingsMessage =
    "Weight must be between 1 and 10000; priority between 0 and 1000000";
constexpr const char* kNoCandidate = "No compatible enabled candidate for this route";

// Both models sit on one enabled provider, so a test that changes that provider affects both.
config::AppConfig two_models() {
  config::AppConfig c;
  c.providers = {provider("p1")};
  c.models = {model("m1", "p1"), model("m2", "p1")};
  return c;
}

// Success becomes an empty string, which lets one EXPECT_EQ cover the accepted and the refused
// cases of a table.
std::string message_of(const Result<void>& r) {
  return r ? std::string() : r.error().message();
}

config::RoutingPolicy policy_with(std::string preference) {
  config::RoutingPolicy p;
  p.decision_preference = std::move(preference);
  return p;
}

TEST(ValidateRule, RouteIds) {
  const auto c = two_models();
  // The length limit is 64 inclusive: 64 sevens pass and 65 letters fail. An id may consist of
  // digits alone, and a letter outside ASCII is refused even in lower case.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {std::string(64, '7'), true},
      {"fast_lane-2", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"Fast", false},
      {"a.b", false},
      {"a b", false},
      {"é", false},
  };
  for (const auto& [id, ok] : cases) {
    auto r = validate_rule(c, rule(id, "fixed", {"m1"}));
    EXPECT_EQ(message_of(r), ok ? "" : kIdMessage) << id;
  }
}

TEST(ValidateRule, CheckOrder) {
  const auto c = two_models();
  // The id is checked before the strategy.
  EXPECT_EQ(message_of(validate_rule(c, rule("Bad Id", "weighted", {"m1"}))), kIdMessage);
  // Strategy names are matched with their case, so "Fixed" is as unknown as "weighted".
  EXPECT_EQ(message_of(validate_rule(c, rule("ok", "weighted", {"m1"}))),
            "Unknown routing strategy");
  EXPECT_EQ(message_of(validate_rule(c, rule("ok", "Fixed", {"m1"}))), "Unknown routing strategy");

  // A qel rule's preference is checked before everything else.
  auto qel = rule("Bad Id", "qel", {"m1"});
  // The id is bad as well, so getting the preference message proves that the preference is looked
  // at first.
  qel.automatic_policy = policy_with("Cost");
  EXPECT_EQ(message_of(validate_rule(c, qel)), "Unknown decision preference");
  // An empty preference is accepted alongside the four named ones.
  for (const char* known : {"", "balanced", "speed", "quality", "cost"}) {
    qel.id = "ok";
    qel.automatic_policy = policy_with(known);
    EXPECT_TRUE(validate_rule(c, qel)) << known;
  }
  // Only qel rules read their automatic policy.
  auto fixed = rule("ok", "fixed", {"m1"});
  fixed.automatic_policy = policy_with("fastest");
  EXPECT_TRUE(validate_rule(c, fixed));
}

TEST(ValidateRule, CandidateCounts) {
  const auto c = two_models();
  // A fixed rule takes exactly one id: two fail and none fails, with the same message.
  EXPECT_EQ(message_of(validate_rule(c, rule("r", "fixed", {"m1", "m2"}))), kCountMessage);
  EXPECT_EQ(message_of(validate_rule(c, rule("r", "fixed", {}))), kCountMessage);
  EXPECT_EQ(message_of(validate_rule(c, rule("r", "round_robin", {}))), kCountMessage);
  EXPECT_EQ(message_of(validate_rule(c, rule("r", "qel", {}))), kCountMessage);
  EXPECT_TRUE(validate_rule(c, rule("r", "round_robin", {"m1", "m2"})));
  // One candidate is enough for a qel rule, although the shared message speaks of multiple
  // candidates.
  EXPECT_TRUE(validate_rule(c, rule("r", "qel", {"m2"})));

  auto all = rule("r", "qel", {});
  // With all_models set, an empty list no longer counts as having no candidates.
  all.all_models = true;
  EXPECT_TRUE(validate_rule(c, all));
  // Over all models, the list itself is not checked.
  all.model_ids = {"m1", "m1", "ghost"};
  EXPECT_TRUE(validate_rule(c, all));
}

TEST(ValidateRule, ModelSettingsRanges) {
  const auto c = two_models();
  struct Case {
    std::uint32_t weight;
    std::uint32_t priority;
    bool ok;
  };
  // Both ends of each range are inclusive: weight 10000 and priority 1000000 pass, while 10001 and
  // 1000001 fail. Priority may be 0 but weight may not.
  const Case cases[] = {
      {1, 0, true}, {10000, 1000000, true}, {0, 0, false}, {10001, 5, false}, {5, 1000001, false},
  };
  for (const auto& k : cases) {
    // The entry belongs to no candidate and is checked all the same.
    auto r = rule("r", "round_robin", {"m1"});
    // Designated initializers must follow the declaration order of the members, hence priority
    // before weight.
    r.model_settings["m2"] = {.priority = k.priority, .weight = k.weight};
    EXPECT_EQ(message_of(validate_rule(c, r)), k.ok ? "" : kSettingsMessage)
        << k.weight << "/" << k.priority;
    // The same rule, with settings that may be out of range, is tried again under qel, so the
    // strategy is the only difference.
    r.strategy = vantrel::config::RouteStrategy::Qel;
    EXPECT_TRUE(validate_rule(c, r)) << "qel ignores settings";
  }
}

TEST(ValidateRule, CandidateIds) {
  auto c = two_models();
  c.models[1].enabled = false;  // disabled models may still be listed
  EXPECT_TRUE(validate_rule(c, rule("r", "round_robin", {"m1", "m2"})));
  // A repeated id and an unknown id share one message; "M2" is unknown because ids are compared
  // with their case.
  EXPECT_EQ(message_of(validate_rule(c, rule("r", "round_robin", {"m1", "m1"}))),
            "Invalid candidate model");
  EXPECT_EQ(message_of(validate_rule(c, rule("r", "round_robin", {"m1", "M2"}))),
            "Invalid candidate model");
  EXPECT_EQ(message_of(validate_rule(config::AppConfig{}, rule("r", "fixed", {"m1"}))),
            "Invalid candidate model");
}

TEST(ValidateAvailableRule, ForgivesDeletedAndRepeatedIds) {
  const auto c = two_models();
  // The repeated id collapses to one, where validate_rule refuses the same rule.
  EXPECT_TRUE(validate_available_rule(c, rule("r", "round_robin", {"m1", "m1"})));
  EXPECT_TRUE(validate_available_rule(c, rule("r", "round_robin", {"gone", "m2"})));
  // A fixed rule reduced to its one surviving id passes the count check.
  EXPECT_TRUE(validate_available_rule(c, rule("r", "fixed", {"m1", "m1"})));
  // When nothing survives, the answer is the missing candidate and not the count message.
  EXPECT_EQ(message_of(validate_available_rule(c, rule("r", "fixed", {"gone"}))), kNoCandidate);

  // Settings of dropped candidates go with them, even when out of range.
  auto r = rule("r", "round_robin", {"m1", "gone"});
  r.model_settings["gone"] = {.priority = 0, .weight = 0};
  EXPECT_TRUE(validate_available_rule(c, r));
  // "m1" survives the filtering, so its zero weight is still refused.
  r.model_settings["m1"] = {.priority = 0, .weight = 0};
  EXPECT_EQ(message_of(validate_available_rule(c, r)), kSettingsMessage);

  // Structural faults of what is left are still reported.
  EXPECT_EQ(message_of(validate_available_rule(c, rule("R", "fixed", {"m1"}))), kIdMessage);
}

TEST(ValidateAvailableRule, NeedsAServableCandidate) {
  auto c = two_models();
  c.providers.push_back(provider("p2", /*enabled=*/false));
  c.models.push_back(model("m3", "p2"));
  c.models.push_back(model("m4", "p1"));
  // back() is "m4" only until the next push_back, so its type has to be set here.
  c.models.back().api_type = "gemini";
  c.models.push_back(model("m5", "p1", /*enabled=*/false));

  // Each id fails for a different reason: a disabled provider, an API type that is not served, and
  // a model that is itself disabled.
  for (const char* id : {"m3", "m4", "m5"}) {
    EXPECT_EQ(message_of(validate_available_rule(c, rule("r", "fixed", {id}))), kNoCandidate) << id;
  }
  auto disabled = rule("r", "fixed", {"m1"});
  // A disabled rule gets the same message, even though its candidate could be served.
  disabled.enabled = false;
  EXPECT_EQ(message_of(validate_available_rule(c, disabled)), kNoCandidate);

  // A provider's own API type counts when the model has none.
  c.providers[0].api_type = "messages";
  EXPECT_TRUE(validate_available_rule(c, rule("r", "fixed", {"m1"})));
  c.providers[0].api_type = "anthropic";
  EXPECT_EQ(message_of(validate_available_rule(c, rule("r", "fixed", {"m1"}))), kNoCandidate);
  // The model's own type wins over the provider's "anthropic", which made the same rule fail just
  // above.
  c.models[0].api_type = "responses";
  EXPECT_TRUE(validate_available_rule(c, rule("r", "fixed", {"m1"})));
}

TEST(ValidateAvailableRule, QelOverAllModels) {
  auto c = two_models();
  // The listed id does not exist, but with all_models the candidates come from the catalogue, so
  // the rule passes until both models are disabled.
  auto all = rule("r", "qel", {"gone"});
  all.all_models = true;
  EXPECT_TRUE(validate_available_rule(c, all));
  c.models[0].enabled = false;
  c.models[1].enabled = false;
  EXPECT_EQ(message_of(validate_available_rule(c, all)), kNoCandidate);
}

}  // namespace
}  // namespace vantrel::router
