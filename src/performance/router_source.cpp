/*
 * Answers the router's questions about speed from the samples stored in the routing configuration.
 * SampleSource translates between the router's types and this namespace's own, and leaves the
 * calculation to summary_for and performance::fastest. It keeps no state, so one shared instance
 * serves every caller.
 */
#include "performance/router_source.hpp"

#include <vector>

#include "common/time.hpp"
#include "performance/summary.hpp"

namespace vantrel::performance {

Summary request_summary(const config::RoutingConfig& config, const config::Model& model,
                        const config::Provider& provider, const router::RoutePreviewInput& input) {
  // Most models of a long list have no samples: their summary is the empty
  // one, without a read of the clock.
  if (!config.performance_samples.contains(model.id)) return Summary{};
  // The clock is read on each call, so summaries of several models for one request can differ
  // slightly in their reference time.
  return summary_for(config, model, provider, input.estimated_context_tokens, input.requires_vision,
                     time::now_epoch_ms());
}

router::PerformanceSummary SampleSource::summary(const config::RoutingConfig& config,
                                                 const config::Model& model,
                                                 const config::Provider& provider,
                                                 const router::RoutePreviewInput& input) const {
  Summary s = request_summary(config, model, provider, input);
  // Copied field by field because the router has its own summary type; a new figure must be added
  // here to reach it.
  return router::PerformanceSummary{.first_content_ms = s.first_content_ms,
                                    .duration_ms = s.duration_ms,
                                    .tokens_per_second = s.tokens_per_second,
                                    .success_rate = s.success_rate,
                                    .samples = s.samples};
}

std::optional<std::string> SampleSource::fastest(const config::RoutingConfig& config,
                                                 std::span<const router::Candidate> candidates,
                                                 std::uint64_t context_tokens,
                                                 bool requires_vision) const {
  std::vector<Candidate> pairs;
  pairs.reserve(candidates.size());
  for (const router::Candidate& c : candidates) pairs.push_back({c.model, c.provider});
  // The qualification is needed: a bare "fastest" would find this member function and hide the one
  // in the namespace.
  return performance::fastest(config, pairs, context_tokens, requires_vision);
}

const router::PerformanceSource& measured() {
  // Built on the first call, which the language makes safe between threads, and kept until the
  // program exits, so callers may hold the reference.
  static const SampleSource source;
  return source;
}

}  // namespace vantrel::performance
