#include "router/local_choice.hpp"

#include <gtest/gtest.h>

#include <map>

#include "router/fixtures.hpp"

namespace vantrel::router {
namespace {

using config::ModelTier;
using testing::model;
using testing::provider;

// Summaries by model id; unlisted models have no measurements.
class FakePerformance : public PerformanceSource {
 public:
  std::map<std::string, PerformanceSummary> by_model;

  PerformanceSummary summary(const config::RoutingConfig&, const config::Model& m,
                             const config::Provider&, const RoutePreviewInput&) const override {
    auto it = by_model.find(m.id);
    return it == by_model.end() ? PerformanceSummary{} : it->second;
  }
};

PerformanceSummary measured_duration(double ms) {
  return PerformanceSummary{.duration_ms = ms, .success_rate = 1, .samples = 3};
}

// A model on a provider of its own, as the tests describe a candidate before
// it joins a configuration.
struct Pair {
  config::Model model;
  config::Provider provider;
};

Pair candidate(std::string id, ModelTier tier, double input_price = 0, double output_price = 0,
               config::ProviderKind kind = config::ProviderKind::OpenAiCompatible) {
  Pair c{model(id, "p-" + id), provider("p-" + id, true, kind)};
  c.model.tier = tier;
  c.model.input_cost_per_million = input_price;
  c.model.output_cost_per_million = output_price;
  return c;
}

// The configuration the candidates came from, with the given preference.
config::AppConfig config_for(const std::vector<Pair>& candidates, std::string preference,
                             bool prefer_local = false) {
  config::AppConfig c;
  for (const auto& k : candidates) {
    c.models.push_back(k.model);
    c.providers.push_back(k.provider);
  }
  c.policy.decision_preference = std::move(preference);
  c.policy.prefer_local = prefer_local;
  return c;
}

RoutePreviewInput request(std::uint64_t tokens = 0, bool tools = false) {
  return RoutePreviewInput{"", "chat/completions", tools, false, tokens, std::nullopt};
}

// The first `pairs.size()` models of `c` with their providers, as
// `config_for` placed them.
std::vector<Candidate> candidates_in(const std::vector<Pair>& pairs, const config::AppConfig& c) {
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < pairs.size(); ++i) out.push_back({&c.models[i], &c.providers[i]});
  return out;
}

std::string chosen_local(const std::vector<Pair>& pairs, const config::AppConfig& c,
                         const RoutePreviewInput& in = request(), double score = 0.12) {
  auto r = select_local(c, candidates_in(pairs, c), Classification{{}, score}, in);
  return r ? r->model->id : "error: " + r.error().message();
}

std::string chosen_balanced(const std::vector<Pair>& pairs, const config::AppConfig& c,
                            const RoutePreviewInput& in, ModelTier desired,
                            const PerformanceSource& perf = no_measurements()) {
  auto r = select_balanced(c, candidates_in(pairs, c), in, desired, perf);
  return r ? r->model->id : "error: " + r.error().message();
}

TEST(DecisionPreference, NormalisesStoredText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "balanced"},   {"balanced", "balanced"}, {"Speed", "balanced"}, {"fast", "balanced"},
      {"speed", "speed"}, {"quality", "quality"},   {"cost", "cost"},      {" cost", "balanced"},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(decision_preference(stored), expected);
}

TEST(SelectLocal, SpeedAndQualityScores) {
  // Speed: 0.75 for the fast model against 2.05 for the cheaper balanced one.
  const std::vector speed = {candidate("cheap", ModelTier::Balanced, 1, 1),
                             candidate("quick", ModelTier::Fast, 10, 30)};
  EXPECT_EQ(chosen_local(speed, config_for(speed, "speed")), "quick");
  // Raising the fast model's price term past 2.05 turns the choice.
  std::vector pricier = speed;
  pricier[1].model.input_cost_per_million = 50;
  EXPECT_EQ(chosen_local(pricier, config_for(pricier, "speed")), "cheap");

  // Quality: 1.5 for the strong model against 5.5 for the free balanced one.
  const std::vector quality = {candidate("free", ModelTier::Balanced),
                               candidate("strong", ModelTier::Strong, 15, 75)};
  EXPECT_EQ(chosen_local(quality, config_for(quality, "quality")), "strong");
}

TEST(SelectLocal, PreferLocalBonus) {
  const std::vector c = {
      candidate("priced", ModelTier::Fast, 1, 1),
      candidate("ollama", ModelTier::Balanced, 0, 0, config::ProviderKind::Ollama)};
  EXPECT_EQ(chosen_local(c, config_for(c, "speed", /*prefer_local=*/true)), "ollama");
  EXPECT_EQ(chosen_local(c, config_for(c, "speed", /*prefer_local=*/false)), "priced");
}

TEST(SelectLocal, EqualKeysKeepEligibilityOrder) {
  const std::vector c = {candidate("b", ModelTier::Fast, 1, 1),
                         candidate("a", ModelTier::Fast, 1, 1)};
  EXPECT_EQ(chosen_local(c, config_for(c, "speed")), "b");
  EXPECT_EQ(chosen_local({}, config_for(c, "speed")), "error: No eligible model");
}

TEST(SelectLocal, CostOrdersByEstimateWithUnpricedLast) {
  const std::vector c = {candidate("unpriced", ModelTier::Fast),
                         candidate("dear", ModelTier::Fast, 3, 15),
                         candidate("cheap", ModelTier::Fast, 1, 2)};
  EXPECT_EQ(chosen_local(c, config_for(c, "cost"), request(10000)), "cheap");
  const std::vector none = {candidate("n2", ModelTier::Strong), candidate("n1", ModelTier::Fast)};
  EXPECT_EQ(chosen_local(none, config_for(none, "cost")), "n2");
}

TEST(SelectLocal, OtherPreferencesUseBalancedWithScoredTier) {
  // The classification asks for strong (0.7); balanced ranks tier before price.
  const std::vector c = {candidate("fast", ModelTier::Fast),
                         candidate("strong", ModelTier::Strong)};
  for (const char* preference : {"", "balanced", "Cost"}) {
    EXPECT_EQ(chosen_local(c, config_for(c, preference), request(), 0.7), "strong") << preference;
    EXPECT_EQ(chosen_local(c, config_for(c, preference), request(), 0.2), "fast") << preference;
  }
  // "cost" also takes its desired tier from the score, but orders by cost only.
  EXPECT_EQ(chosen_local(c, config_for(c, "cost"), request(), 0.7), "fast");
}

TEST(SelectBalanced, CapabilityKeysComeFirst) {
  FakePerformance perf;
  perf.by_model["lean"] = measured_duration(10);
  perf.by_model["tools"] = measured_duration(5000);

  std::vector c = {candidate("tools", ModelTier::Fast), candidate("lean", ModelTier::Fast)};
  c[1].model.supports_tools = false;
  EXPECT_EQ(
      chosen_balanced(c, config_for(c, ""), request(0, /*tools=*/true), ModelTier::Fast, perf),
      "tools");
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(0, false), ModelTier::Fast, perf),
            "lean");

  // A known context window below the request loses to an unknown one.
  std::vector ctx = {candidate("small", ModelTier::Fast), candidate("unknown", ModelTier::Fast)};
  ctx[0].model.context_window = 32000;
  perf.by_model["small"] = measured_duration(10);
  EXPECT_EQ(chosen_balanced(ctx, config_for(ctx, ""), request(50000), ModelTier::Fast, perf),
            "unknown");
  ctx[0].model.context_window = 50000;
  EXPECT_EQ(chosen_balanced(ctx, config_for(ctx, ""), request(50000), ModelTier::Fast, perf),
            "small");

  // Below the desired tier loses before distance counts; then the nearer tier wins.
  const std::vector tiers = {candidate("a-fast", ModelTier::Fast),
                             candidate("b-strong", ModelTier::Strong),
                             candidate("c-balanced", ModelTier::Balanced)};
  EXPECT_EQ(chosen_balanced(tiers, config_for(tiers, ""), request(), ModelTier::Balanced),
            "c-balanced");
  EXPECT_EQ(chosen_balanced(tiers, config_for(tiers, ""), request(), ModelTier::Strong),
            "b-strong");
  EXPECT_EQ(chosen_balanced(tiers, config_for(tiers, ""), request(), ModelTier::Fast), "a-fast");
}

TEST(SelectBalanced, UnmeasuredUnpricedFallsToLocalThenId) {
  const std::vector c = {candidate("m-b", ModelTier::Fast), candidate("m-a", ModelTier::Fast),
                         candidate("z-local", ModelTier::Fast, 0, 0, config::ProviderKind::Ollama)};
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(), ModelTier::Fast), "m-a");
  EXPECT_EQ(chosen_balanced(c, config_for(c, "", true), request(), ModelTier::Fast), "z-local");
  // Byte order: a proper prefix is smaller, upper case before lower case.
  const std::vector ids = {candidate("ab", ModelTier::Fast), candidate("a", ModelTier::Fast),
                           candidate("B", ModelTier::Fast)};
  EXPECT_EQ(chosen_balanced(ids, config_for(ids, ""), request(), ModelTier::Fast), "B");
  EXPECT_EQ(chosen_balanced({}, config_for(ids, ""), request(), ModelTier::Fast),
            "error: No eligible model");
}

TEST(SelectBalanced, ExpectedLatencyPrefersSpeedMeasurement) {
  FakePerformance perf;
  // 100 ms + 16 tokens at 8 tokens/s: 2100 ms; its 50 ms duration is not used.
  perf.by_model["streamed"] = {.first_content_ms = 100,
                               .duration_ms = 50,
                               .tokens_per_second = 8,
                               .success_rate = 1,
                               .samples = 3};
  perf.by_model["whole"] = measured_duration(1000);
  const std::vector c = {candidate("streamed", ModelTier::Fast),
                         candidate("whole", ModelTier::Fast)};
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(0), ModelTier::Fast, perf), "whole");

  // Without a speed, the first-content time stands in when no duration is known.
  perf.by_model["streamed"] = {.first_content_ms = 500, .success_rate = 1, .samples = 3};
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(0), ModelTier::Fast, perf), "streamed");
}

TEST(SelectBalanced, OutputEstimateBounds) {
  FakePerformance perf;
  perf.by_model["speedy"] = {
      .first_content_ms = 0, .tokens_per_second = 1, .success_rate = 1, .samples = 1};
  const std::vector c = {candidate("speedy", ModelTier::Fast),
                         candidate("steady", ModelTier::Fast)};
  // 0 tokens: at least 16 output tokens, 16,000 ms against 15,000.
  perf.by_model["steady"] = measured_duration(15000);
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(0), ModelTier::Fast, perf), "steady");
  // 100,000 tokens: at most 4,096 output tokens, 4,096,000 ms against 5,000,000.
  perf.by_model["steady"] = measured_duration(5000000);
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(100000), ModelTier::Fast, perf),
            "speedy");
}

TEST(SelectBalanced, UpperMedianLatencyAgainstCost) {
  // 100 and 300 ms: the latency reference is 300, so the terms are 0.6 ln(4/3)
  // and 0.6 ln 2 (a gap of 0.243). The slower model costs a twentieth: its
  // cost term is smaller by 0.4 (ln 2 - ln 1.05) = 0.258, which outweighs the
  // gap. A lower or mean latency reference would widen the gap past it.
  FakePerformance perf;
  perf.by_model["fast-dear"] = measured_duration(100);
  perf.by_model["slow-cheap"] = measured_duration(300);
  std::vector c = {candidate("fast-dear", ModelTier::Fast, 0, 20),
                   candidate("slow-cheap", ModelTier::Fast, 0, 1)};
  for (auto& k : c) k.model.input_price_known = true;
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(0), ModelTier::Fast, perf), "slow-cheap");
  // At a tenth of the price the cost gap (0.239) no longer outweighs latency.
  c[0].model.output_cost_per_million = 10;
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(0), ModelTier::Fast, perf), "fast-dear");
}

TEST(SelectBalanced, SuccessRateWeighs) {
  FakePerformance perf;
  perf.by_model["flaky"] = {.duration_ms = 100, .success_rate = 0.5, .samples = 4};  // +1.0
  perf.by_model["steady"] = {.duration_ms = 100, .success_rate = 1, .samples = 4};
  const std::vector c = {candidate("flaky", ModelTier::Fast), candidate("steady", ModelTier::Fast)};
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(), ModelTier::Fast, perf), "steady");
  // Unmeasured (0.6 + 0.5) beats a measured model that always fails (0.6 ln 2 + 2).
  perf.by_model["steady"] = {.duration_ms = 100, .success_rate = 0, .samples = 4};
  perf.by_model.erase("flaky");
  EXPECT_EQ(chosen_balanced(c, config_for(c, ""), request(), ModelTier::Fast, perf), "flaky");
}

TEST(LocalReason, Sentences) {
  EXPECT_EQ(
      local_reason(Classification{{kSignalToolUse, kSignalLongContext}, 0.5}, ModelTier::Fast),
      "Selected the lowest-cost fast eligible model based on tool use, long context.");
  EXPECT_EQ(local_reason(Classification{{}, 0.12}, ModelTier::Strong),
            "Routine request; selected the strong eligible model.");
  EXPECT_EQ(local_reason(Classification{{kSignalVision}, 0.3}, ModelTier::Balanced),
            "Selected the balanced eligible model based on vision input.");
}

}  // namespace
}  // namespace vantrel::router
