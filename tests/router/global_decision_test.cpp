#include "router/global_decision.hpp"

#include <gtest/gtest.h>

#include "router/decision_fixtures.hpp"

namespace vantrel::router {
namespace {

using config::ModelTier;
using config::RoutingMode;
using testing::catalogue;
using testing::priced;
using testing::request;

constexpr const char* kBalanced =
    "Balanced: matched task capabilities, then compared recent modality-specific latency, success "
    "rate and "
    "estimated cost; missing measurements remain unknown.";
constexpr const char* kFallbackPrefix =
    "Qel unavailable or returned an invalid candidate; used local selection. ";
constexpr const char* kCheapest =
    "Cost priority: selected the lowest estimated cost among capable candidates; unknown prices "
    "are fallback only.";
constexpr const char* kSessionKept =
    "Cost priority: kept the session model; switching does not offer a confirmed saving above 20%, "
    "including "
    "estimated cache reuse.";
constexpr const char* kCostUnknown =
    "Cost priority: no comparable price for the selected fallback; estimated cost is unknown.";

// Scores 0.48 (tools, "debug", medium context): inside the ambiguity band.
RoutePreviewInput ambiguous(std::optional<std::string> requested = std::nullopt) {
  return request(std::move(requested), "debug this", true, 10000);
}

QelChoice choice_of(const config::AppConfig& c, std::string_view id,
                    std::optional<double> confidence) {
  const config::Model& m = *c.find_model(id);
  return QelChoice{Candidate{&m, c.find_provider(m.provider_id)}, confidence};
}

ResolvedRoute decided(const config::AppConfig& c, const RoutePreviewInput& in, bool has_key,
                      std::optional<QelOutcome> qel = std::nullopt) {
  auto plan = plan_global(c, in, has_key);
  EXPECT_TRUE(plan) << plan.error().message();
  auto r = finish_global(c, in, *plan, qel);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ResolvedRoute{};
}

TEST(LocalConfidence, DistanceFromTheTierCentre) {
  EXPECT_DOUBLE_EQ(local_confidence(0.12, ModelTier::Fast), 0.77);
  EXPECT_DOUBLE_EQ(local_confidence(0.9, ModelTier::Fast), 0.92);
  EXPECT_DOUBLE_EQ(local_confidence(0.51, ModelTier::Balanced), 0.72);
  EXPECT_DOUBLE_EQ(local_confidence(1.0, ModelTier::Strong), 0.88);
}

TEST(AmbiguityBand, BothEndsIncluded) {
  EXPECT_TRUE(in_ambiguity_band(0.42));
  EXPECT_TRUE(in_ambiguity_band(0.66));
  EXPECT_FALSE(in_ambiguity_band(0.41));
  EXPECT_FALSE(in_ambiguity_band(0.67));
}

struct GlobalTest : ::testing::Test {
  config::AppConfig config =
      catalogue({priced("m1", ModelTier::Fast), priced("m2", ModelTier::Balanced)});
  void SetUp() override {
    config.policy.use_qel_when_ambiguous = true;
    config::RouteRule qel = testing::rule("smart", "qel", {"m1", "m2"});
    config.routes = {qel};
  }
};

TEST_F(GlobalTest, NoCandidateFails) {
  config.models[0].enabled = config.models[1].enabled = false;
  auto plan = plan_global(config, request(), true);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), no_eligible_model_error(config, request()).message());
}

TEST_F(GlobalTest, WhenTheServiceIsAsked) {
  struct Case {
    const char* name;
    RoutingMode mode;
    bool ambiguous_flag;
    RoutePreviewInput input;
    bool has_key;
    bool ask;
  };
  const Case cases[] = {
      {"ambiguous, auto", RoutingMode::Auto, true, ambiguous(), true, true},
      {"ambiguous, assist", RoutingMode::Assist, true, ambiguous(), true, true},
      {"ambiguous, observe", RoutingMode::Observe, true, ambiguous(), true, false},
      {"ambiguous without the flag", RoutingMode::Auto, false, ambiguous(), true, false},
      {"ambiguous without a key", RoutingMode::Auto, true, ambiguous(), false, false},
      {"clear score", RoutingMode::Auto, true, request(), true, false},
      {"qel route, clear score", RoutingMode::Auto, false, request("vantrel/smart"), true, true},
      {"qel route, observe", RoutingMode::Observe, false, request("vantrel/smart"), true, false},
  };
  for (const Case& c : cases) {
    config.policy.mode = c.mode;
    config.policy.use_qel_when_ambiguous = c.ambiguous_flag;
    auto plan = plan_global(config, c.input, c.has_key);
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->ask_qel, c.ask) << c.name;
    EXPECT_EQ(plan->reason.starts_with(kFallbackPrefix), c.ask) << c.name;
  }
}

TEST_F(GlobalTest, QelRouteNeedsAnEnabledQelRule) {
  config.policy.use_qel_when_ambiguous = false;
  config.routes[0].enabled = false;
  EXPECT_FALSE(plan_global(config, request("vantrel/smart"), true)->ask_qel);
  config.routes[0].enabled = true;
  config.routes[0].strategy = vantrel::config::RouteStrategy::RoundRobin;
  EXPECT_FALSE(plan_global(config, request("vantrel/smart"), true)->ask_qel);
}

TEST_F(GlobalTest, CostPreferenceWithASessionNeverAsks) {
  config.policy.decision_preference = "cost";
  EXPECT_TRUE(plan_global(config, ambiguous(), true)->ask_qel);
  config.session_model_id = "m1";
  EXPECT_FALSE(plan_global(config, ambiguous(), true)->ask_qel);
}

TEST_F(GlobalTest, LocalReasonAndConfidence) {
  ResolvedRoute r = decided(config, request(), true);
  EXPECT_EQ(r.decision.source, "local");
  EXPECT_EQ(r.decision.reason, kBalanced);
  EXPECT_EQ(r.decision.model_id, "m1");
  EXPECT_DOUBLE_EQ(r.decision.confidence, 0.77);  // score 0.12, fast model
  EXPECT_EQ(r.decision.model_name, "Model m1");
  EXPECT_EQ(r.decision.provider_name, "Provider One");
  EXPECT_EQ(r.model, config.models[0]);
  EXPECT_EQ(r.provider, config.providers[0]);

  config.policy.decision_preference = "speed";
  EXPECT_EQ(decided(config, request(), true).decision.reason,
            "Routine request; selected the lowest-cost fast eligible model.");
}

TEST_F(GlobalTest, ServiceOutcomes) {
  // The local choice for the ambiguous request is the balanced m2; the
  // service names m1.
  const std::string fallback = std::string(kFallbackPrefix) + kBalanced;
  const std::string local =
      "Selected the balanced eligible model based on tool use, complex reasoning.";
  struct Case {
    const char* name;
    QelOutcome outcome;
    const char* model;
    const char* source;
    double confidence;
    std::string reason;
  };
  const double local_conf = local_confidence(0.48, ModelTier::Balanced);
  const Case cases[] = {
      {"error", fail("call Vantrel"), "m2", "local", local_conf, fallback},
      {"nothing usable", std::optional<QelChoice>(), "m2", "local", local_conf, fallback},
      {"below the threshold", choice_of(config, "m1", 0.49), "m2", "local", local_conf,
       "Qel confidence 0.49 is below 0.50; used local selection. " + local},
      {"at the threshold", choice_of(config, "m1", 0.5), "m1", "qel", 0.5,
       "Qel selected a candidate using the balanced preference."},
      {"without confidence", choice_of(config, "m1", std::nullopt), "m1", "qel", 0.0,
       "Qel selected a candidate using the balanced preference. Confidence not supplied by the "
       "decision service."},
  };
  for (const Case& c : cases) {
    const ResolvedRoute r = decided(config, ambiguous(), true, c.outcome);
    EXPECT_EQ(r.decision.model_id, c.model) << c.name;
    EXPECT_EQ(r.model.id, c.model) << c.name;
    EXPECT_EQ(r.decision.source, c.source) << c.name;
    EXPECT_DOUBLE_EQ(r.decision.confidence, c.confidence) << c.name;
    EXPECT_EQ(r.decision.reason, c.reason) << c.name;
  }
  EXPECT_NEAR(local_conf, 0.75, 1e-9);
}

TEST_F(GlobalTest, AcceptedSentenceNamesTheNormalisedPreference) {
  config.policy.decision_preference = "Quality";  // not a preference: balanced
  EXPECT_EQ(decided(config, ambiguous(), true, choice_of(config, "m1", 0.9)).decision.reason,
            "Qel selected a candidate using the balanced preference.");
  config.policy.decision_preference = "quality";
  EXPECT_EQ(decided(config, ambiguous(), true, choice_of(config, "m1", 0.9)).decision.reason,
            "Qel selected a candidate using the quality preference.");
}

TEST_F(GlobalTest, MissingKeyOnAQelRoute) {
  EXPECT_EQ(decided(config, request("vantrel/smart"), false).decision.reason,
            std::string("Qel is not configured in Settings; used local selection. ") + kBalanced);
  // With one candidate the service would never be asked: no mention of it.
  config.models[1].enabled = false;
  EXPECT_EQ(decided(config, request("vantrel/smart"), false).decision.reason, kBalanced);
}

// Costs equal the input price: a million context tokens, no output.
struct CostTest : ::testing::Test {
  config::AppConfig config = catalogue({});
  RoutePreviewInput in = request(std::nullopt, "", false, 1'000'000);

  void SetUp() override {
    config.policy.decision_preference = "cost";
    config.requested_output_tokens = 0;
  }
  void add(std::string id, std::optional<double> price, ModelTier tier = ModelTier::Strong,
           std::string provider = "p1") {
    config::Model m = priced(std::move(id), tier, price.value_or(0), 0, std::move(provider));
    m.input_price_known = price.has_value();
    m.output_price_known = price.has_value();
    config.models.push_back(m);
  }
};

TEST_F(CostTest, SessionStickiness) {
  struct Case {
    std::optional<double> session_cost;
    std::optional<double> other_cost;
    const char* chosen;
    const char* reason;
  };
  const Case cases[] = {
      {1.0, 0.8, "session", kSessionKept},
      {1.0, 0.79, "other", kCheapest},
      {std::nullopt, 0.79, "other", kCheapest},
      {std::nullopt, std::nullopt, "session", kCostUnknown},
  };
  for (const Case& c : cases) {
    config.models.clear();
    add("session", c.session_cost);
    add("other", c.other_cost);
    config.session_model_id = "session";
    const ResolvedRoute r = decided(config, in, true);
    EXPECT_EQ(r.decision.model_id, c.chosen) << c.other_cost.value_or(-1);
    EXPECT_EQ(r.decision.reason, c.reason) << c.other_cost.value_or(-1);
    EXPECT_EQ(r.decision.source, "local");
    EXPECT_EQ(r.decision.confidence, 0.0);
  }
}

TEST_F(CostTest, CheapestCapableOfTheTargetTier) {
  add("strong-dear", 3.0);
  add("fast-cheap", 0.1, ModelTier::Fast);  // below the desired tier (very long context: balanced)
  add("balanced", 2.0, ModelTier::Balanced);
  add("unpriced", std::nullopt, ModelTier::Strong);
  const ResolvedRoute r = decided(config, in, true);
  EXPECT_EQ(r.decision.model_id, "balanced");
  EXPECT_EQ(r.decision.reason, kCheapest);
  EXPECT_DOUBLE_EQ(*r.decision.estimated_cost, 2.0);
}

TEST_F(CostTest, QelChoiceRaisesTheTierAndIsThenReplaced) {
  add("balanced", 1.0, ModelTier::Balanced);
  add("strong-a", 3.0);
  add("strong-b", 2.0);
  config.policy.use_qel_when_ambiguous = true;
  config.routes.clear();
  auto plan = plan_global(config, in, true);
  // Asked or not, the cost step re-decides from the service's tier upwards.
  auto r = finish_global(config, in, *plan, choice_of(config, "strong-a", 0.9));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision.model_id, "strong-b");
  EXPECT_EQ(r->decision.source, "local");
  EXPECT_EQ(r->decision.confidence, 0.0);
}

TEST_F(CostTest, PreferLocalBreaksTies) {
  config.providers.push_back(testing::provider("local", true, config::ProviderKind::Ollama));
  add("b-remote", 1.0);
  add("z-local", 1.0, ModelTier::Strong, "local");
  add("a-remote", 1.0);
  EXPECT_EQ(decided(config, in, true).decision.model_id, "a-remote");
  config.policy.prefer_local = true;
  EXPECT_EQ(decided(config, in, true).decision.model_id, "z-local");
  for (auto& m : config.models) m.input_price_known = m.output_price_known = false;
  EXPECT_EQ(decided(config, in, true).decision.model_id, "z-local");
}

TEST_F(CostTest, ToolsRequiredAndNoneCapable) {
  add("m1", 1.0);
  config.models[0].supports_tools = false;
  in.requires_tools = true;
  auto plan = plan_global(config, in, false);
  auto r = finish_global(config, in, *plan, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "No candidate meets the configured capability requirements for cost routing");
}

TEST_F(CostTest, SavingsAgainstTheBaseline) {
  add("chosen", 1.0);
  add("dear", 3.5, ModelTier::Strong);
  config.models[1].enabled = false;  // a baseline need not be a candidate
  add("cheap", 0.5, ModelTier::Fast);
  add("unpriced", std::nullopt, ModelTier::Fast);
  const std::pair<std::optional<std::string>, double> cases[] = {{std::nullopt, 0}, {"dear", 2.5},
                                                                 {"chosen", 0},     {"cheap", 0},
                                                                 {"unpriced", 0},   {"missing", 0}};
  for (const auto& [baseline, savings] : cases) {
    config.policy.savings_baseline_model_id = baseline;
    const ResolvedRoute r = decided(config, in, true);
    ASSERT_EQ(r.decision.model_id, "chosen");
    EXPECT_DOUBLE_EQ(r.decision.estimated_savings, savings) << baseline.value_or("none");
  }
}

}  // namespace
}  // namespace vantrel::router
