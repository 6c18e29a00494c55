#include "router/resolve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "resilience/async_run.hpp"
#include "router/decision_fixtures.hpp"

namespace vantrel::router {
namespace {

using config::ModelTier;
using testing::catalogue;
using testing::priced;
using testing::request;

constexpr const char* kFellBack = "; fell back to equal load balancing among eligible candidates.";

struct ResolveTest : ::testing::Test {
  boost::asio::io_context io;
  config::AppConfig config =
      catalogue({priced("a", ModelTier::Fast), priced("b", ModelTier::Balanced),
                 priced("c", ModelTier::Strong)});
  testing::ScriptedPerformance performance;

  void SetUp() override {
    // Rotation counters are process-wide: each test rotates on its own.
    config.install_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  Result<ResolvedRoute> resolve(const RoutePreviewInput& in) {
    RoutingServices services;
    services.performance = &performance;
    return vantrel::testing::run_async(io, decide(config, in, services));
  }
  std::string chosen(const RoutePreviewInput& in) {
    auto r = resolve(in);
    return r ? r->decision.model_id : "error: " + r.error().message();
  }
  std::string picks(const std::string& route, int n, const RoutePreviewInput& base = request()) {
    RoutePreviewInput in = base;
    in.requested_model = "vantrel/" + route;
    std::string out;
    for (int i = 0; i < n; ++i) out += chosen(in) + (i + 1 < n ? "," : "");
    return out;
  }
  config::RouteRule& add_rule(std::string id, std::string strategy, std::vector<std::string> ids) {
    config.routes.push_back(testing::rule(std::move(id), std::move(strategy), std::move(ids)));
    return config.routes.back();
  }
};

TEST_F(ResolveTest, WeightedRotation) {
  auto& rr = add_rule("rr", "round_robin", {"a", "b"});
  rr.model_settings["a"] = {.priority = 0, .weight = 3};
  rr.model_settings["b"] = {.priority = 0, .weight = 1};
  EXPECT_EQ(picks("rr", 8), "a,a,a,b,a,a,a,b");
  EXPECT_EQ(resolve(request("vantrel/rr"))->decision.reason, "Route rr: round_robin");
}

TEST_F(ResolveTest, ZeroWeightAndMissingSettingsCountAsOne) {
  auto& rr = add_rule("rr", "round_robin", {"a", "b"});
  rr.model_settings["a"] = {.priority = 0, .weight = 0};
  EXPECT_EQ(picks("rr", 4), "a,b,a,b");
}

TEST_F(ResolveTest, HighestEligiblePriorityOnly) {
  auto& rr = add_rule("rr", "round_robin", {"a", "b", "c"});
  rr.model_settings["a"] = {.priority = 10, .weight = 1};
  rr.model_settings["b"] = {.priority = 10, .weight = 1};
  rr.model_settings["c"] = {.priority = 5, .weight = 1};
  EXPECT_EQ(picks("rr", 4), "a,b,a,b");
  // Only c can take images: it serves every such request.
  config.models[2].supports_vision = true;
  RoutePreviewInput vision = request();
  vision.requires_vision = true;
  EXPECT_EQ(picks("rr", 3, vision), "c,c,c");
}

TEST_F(ResolveTest, CandidateOrderIsTheConfigurationOrder) {
  add_rule("rr", "round_robin", {"b", "a"});
  EXPECT_EQ(picks("rr", 2), "a,b");
  config.install_id += "-moved";
  std::swap(config.models[0], config.models[1]);
  EXPECT_EQ(picks("rr", 2), "b,a");
}

TEST_F(ResolveTest, FixedRoute) {
  add_rule("fx", "fixed", {"c"});
  auto r = resolve(request("vantrel/fx"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision.model_id, "c");
  EXPECT_EQ(r->decision.reason, "Route fx: fixed");
  EXPECT_EQ(r->decision.source, "local");
}

TEST_F(ResolveTest, QelRuleUnderQualityRotatesWithEqualWeights) {
  auto& q = add_rule("smart", "qel", {"a", "b"});
  q.model_settings["a"] = {.priority = 0, .weight = 5};
  q.automatic_policy = config.policy;
  q.automatic_policy->decision_preference = "quality";
  EXPECT_EQ(picks("smart", 4), "a,b,a,b");
  // No key: the local decision said so before its first ";".
  EXPECT_EQ(resolve(request("vantrel/smart"))->decision.reason,
            std::string("Qel is not configured in Settings") + kFellBack);
}

TEST_F(ResolveTest, QelRuleUnderBalancedOrCostKeepsTheLocalDecision) {
  auto& q = add_rule("smart", "qel", {"a", "b"});
  for (const char* preference : {"balanced", "cost"}) {
    q.automatic_policy = config.policy;
    q.automatic_policy->decision_preference = preference;
    EXPECT_EQ(picks("smart", 3), "a,a,a") << preference;
    EXPECT_FALSE(resolve(request("vantrel/smart"))->decision.reason.ends_with(kFellBack))
        << preference;
  }
}

TEST_F(ResolveTest, QelRuleOverAllModelsTakesTheRulePolicyFields) {
  auto& q = add_rule("smart", "qel", {});
  q.all_models = true;
  q.automatic_policy = config::RoutingPolicy{};
  q.automatic_policy->decision_preference = "quality";
  q.automatic_policy->mode = config::RoutingMode::Observe;  // the mode is always "auto" here
  EXPECT_EQ(picks("smart", 3), "a,b,c");
}

TEST_F(ResolveTest, SpeedRule) {
  auto& q = add_rule("fast", "qel", {"a", "b", "c"});
  q.automatic_policy = config.policy;
  q.automatic_policy->decision_preference = "speed";
  performance.fastest_id = "b";
  auto r = resolve(request("vantrel/fast"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision.model_id, "b");
  EXPECT_EQ(r->decision.reason,
            "Speed priority: selected locally using recent measured latency, throughput and "
            "success rate.");

  performance.fastest_id.reset();
  EXPECT_EQ(picks("fast", 3), "a,b,c");
  EXPECT_EQ(resolve(request("vantrel/fast"))->decision.reason,
            std::string("No fresh comparable speed measurements") + kFellBack);
}

TEST_F(ResolveTest, SpeedAndCostRulesDropModelsWithoutTools) {
  auto& q = add_rule("fast", "qel", {"a", "b"});
  q.automatic_policy = config.policy;
  q.automatic_policy->decision_preference = "speed";
  config.models[0].supports_tools = false;
  const RoutePreviewInput tools = request(std::nullopt, "", true);
  EXPECT_EQ(picks("fast", 2, tools), "b,b");
  config.models[1].supports_tools = false;
  EXPECT_EQ(picks("fast", 1, tools),
            "error: No candidate supports the required request capabilities (such as tool calling) "
            "for this route");
  // A round-robin rule does not filter by tools.
  add_rule("rr", "round_robin", {"a", "b"});
  EXPECT_EQ(picks("rr", 2, tools), "a,b");
}

TEST_F(ResolveTest, UnavailableRoutes) {
  add_rule("off", "fixed", {"a"}).enabled = false;
  add_rule("model", "fixed", {"b"}).enabled = false;
  const std::pair<const char*, const char*> cases[] = {
      {"vantrel/off", "Route is unavailable: off"},
      {"vantrel/nowhere", "Route is unavailable: nowhere"},
      {"vantrel/", "Route is unavailable: "},
      {"vantrel/model", "Route is unavailable: model"},
  };
  for (const auto& [requested, message] : cases)
    EXPECT_EQ(chosen(request(requested)), std::string("error: ") + message);
}

TEST_F(ResolveTest, RuleWithoutEligibleCandidates) {
  add_rule("rr", "round_robin", {"a"});
  config.models[0].enabled = false;
  auto r = resolve(request("vantrel/rr"));
  ASSERT_FALSE(r);
  config::AppConfig narrowed = config;
  narrowed.models = {config.models[0]};
  EXPECT_EQ(r.error().message(),
            no_eligible_model_error(narrowed, request("vantrel/rr")).message());
}

TEST_F(ResolveTest, AutoAndTheRouteNamedAuto) {
  auto global = resolve(request("vantrel/auto"));
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->decision.reason.starts_with("Balanced:"));
  EXPECT_EQ(resolve(request())->decision, global->decision);

  add_rule("auto", "fixed", {"c"});
  EXPECT_EQ(chosen(request("vantrel/auto")), "c");
  config.routes.back().enabled = false;
  EXPECT_EQ(chosen(request("vantrel/auto")), "error: Route is unavailable: auto");
}

TEST_F(ResolveTest, DirectlySelectedModel) {
  config.policy.mode = config::RoutingMode::Observe;
  auto r = resolve(request("vantrel/model/c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision.model_id, "c");
  EXPECT_EQ(r->decision.reason, "Used the model directly selected for this agent.");
  EXPECT_EQ(chosen(request("c")), "c");
  config.models[2].enabled = false;
  EXPECT_EQ(
      chosen(request("vantrel/model/c")),
      "error: " + no_eligible_model_error(catalogue({config.models[2]}), request()).message());
}

}  // namespace
}  // namespace vantrel::router
