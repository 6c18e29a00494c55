/*
 * Repeats the balanced choice for one request and weighs the remembered model against the winner.
 * The early exits need no measurements: the requested name must lead to a matching route, and the
 * preference in force must not be a single-goal one. The route's models are then filtered on a
 * private copy and ranked by the shared selection code, and two measurement summaries settle what
 * remains. Nothing is kept between calls.
 */
#include "router/session_recheck.hpp"

#include <algorithm>
#include <string_view>

#include "router/candidates.hpp"
#include "router/classify.hpp"
#include "router/latency.hpp"
#include "router/local_choice.hpp"

namespace vantrel::router {

namespace {

constexpr std::string_view kPrefix = "vantrel/";
constexpr std::uint64_t kMinSamples = 2;
constexpr double kMinSuccessRate = 0.5;
constexpr double kLatencyFactor = 1.5;

}  // namespace

bool balanced_session_is_slow(const config::RoutingConfig& config, const RoutePreviewInput& input,
                              const config::Model& current, const PerformanceSource& performance) {
  if (!input.requested_model || !input.requested_model->starts_with(kPrefix)) return false;
  const std::string_view route_id = std::string_view(*input.requested_model).substr(kPrefix.size());
  const auto rule =
      std::find_if(config.routes.begin(), config.routes.end(), [&](const config::RouteRule& r) {
        return r.id == route_id && r.strategy == config::RouteStrategy::Qel;
      });
  if (rule == config.routes.end()) return false;

  // The functions below take a whole configuration, so the route's policy and model list are
  // written into a copy that they read in place of the global ones.
  config::RoutingConfig copy = config;
  if (rule->automatic_policy) copy.policy = *rule->automatic_policy;
  const std::string& preference = copy.policy.decision_preference;
  // An empty or unknown preference passes this test and is treated as balanced.
  if (preference == "cost" || preference == "speed" || preference == "quality") return false;
  std::erase_if(copy.models, [&](const config::Model& m) { return !rule->includes(m.id); });

  const std::vector<Candidate> candidates = eligible_models(copy, input);
  const config::ModelTier desired = desired_tier(classify(input).score);
  const auto pick = select_balanced(copy, candidates, input, desired, performance);
  if (!pick) return false;
  if (pick->model->id == current.id) return false;
  const auto held = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const Candidate& c) { return c.model->id == current.id; });
  if (held == candidates.end()) return true;

  const PerformanceSummary now = performance.summary(copy, current, *held->provider, input);
  const PerformanceSummary best = performance.summary(copy, *pick->model, *pick->provider, input);
  if (now.samples < kMinSamples || best.samples < kMinSamples) return false;
  // The pick is judged before the held model: if both fail more than half the time, the session
  // stays.
  if (best.success_rate < kMinSuccessRate) return false;
  if (now.success_rate < kMinSuccessRate) return true;

  const double output = output_estimate(input.estimated_context_tokens);
  const auto now_latency = expected_latency(now, output);
  const auto best_latency = expected_latency(best, output);
  // A missing estimate on either side keeps the session. If the pick is expected to take 2.0, the
  // held model must exceed 3.0; exactly 3.0 stays.
  return now_latency && best_latency && *now_latency > kLatencyFactor * *best_latency;
}

}  // namespace vantrel::router
