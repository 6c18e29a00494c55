#pragma once
// The global routing decision: which eligible model serves a request under
// the routing policy, in a fixed order of steps: the local choice, possibly
// the decision service's choice, the cost-priority rule with session
// stickiness, and the saving against a baseline model.
//
// `decide_global` is the whole decision; it is suspended only while the
// decision service is asked. Its two halves, `plan_global` (up to the
// question to the service) and `finish_global` (from its answer on), are
// pure and usable on their own. Nothing is kept between calls; the caller
// owns the configuration copy, which is only read.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "router/candidates.hpp"
#include "router/classify.hpp"
#include "router/decision.hpp"
#include "router/performance_source.hpp"
#include "router/qel_exchange.hpp"

namespace vantrel::router {

// What a decision may use besides the configuration and the request. Plain
// pointers to objects the caller keeps alive for the whole decision.
struct RoutingServices {
  // The outbound client the decision service is reached through; null when
  // none could be built, which makes every question to the service fail.
  const resilience::Client* client = nullptr;
  // The decision-service access key; none (or empty) when none is stored.
  std::optional<std::string> qel_key;
  const PerformanceSource* performance = &no_measurements();
  QelTimeouts qel_timeouts;
};

// The decision up to the question to the decision service.
struct GlobalPlan {
  std::vector<Candidate> candidates;  // eligible, in configuration order
  Classification classification;
  Candidate chosen;  // the local choice
  double confidence = 0;
  std::string reason;
  // The service is to be asked; `reason` is then already the fallback
  // sentence that stands when it fails.
  bool ask_qel = false;
};

// The local confidence: 0.72 plus the score's distance from the centre of
// the tier (at most 0.2), at most 0.96.
double local_confidence(double score, config::ModelTier tier);

// Whether a score is ambiguous enough to consult the decision service:
// 0.42 to 0.66, both included.
bool in_ambiguity_band(double score);

// Candidates, classification, the local choice with its confidence and
// reason, and whether to ask the service. Fails with `no_eligible_model_error`
// when no candidate is eligible.
[[nodiscard]] Result<GlobalPlan> plan_global(
    const config::RoutingConfig& config, const RoutePreviewInput& input, bool has_qel_key,
    const PerformanceSource& performance = no_measurements());

// Applies the service's outcome (none when it was not asked) and the cost
// priority, and prices the result. Fails only with "No candidate meets the
// configured capability requirements for cost routing"; an error of the
// service is absorbed into the fallback reason.
[[nodiscard]] Result<ResolvedRoute> finish_global(const config::RoutingConfig& config,
                                                  const RoutePreviewInput& input, GlobalPlan plan,
                                                  const std::optional<QelOutcome>& qel);

// The whole decision.
boost::asio::awaitable<Result<ResolvedRoute>> decide_global(const config::RoutingConfig& config,
                                                            const RoutePreviewInput& input,
                                                            const RoutingServices& services);

}  // namespace vantrel::router
