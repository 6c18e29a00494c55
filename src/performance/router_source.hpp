#pragma once
// Routing's view of measured performance, backed by the stored samples.

#include <optional>
#include <span>
#include <string>

#include "performance/summary.hpp"
#include "router/performance_source.hpp"

namespace vantrel::performance {

// The summary of `model` for one request as the router describes it (its
// estimated context size and vision need), at the current time.
Summary request_summary(const config::RoutingConfig& config, const config::Model& model,
                        const config::Provider& provider, const router::RoutePreviewInput& input);

// Stateless; safe to share between requests and threads.
class SampleSource final : public router::PerformanceSource {
 public:
  router::PerformanceSummary summary(const config::RoutingConfig& config,
                                     const config::Model& model, const config::Provider& provider,
                                     const router::RoutePreviewInput& input) const override;
  std::optional<std::string> fastest(const config::RoutingConfig& config,
                                     std::span<const router::Candidate> candidates,
                                     std::uint64_t context_tokens,
                                     bool requires_vision) const override;
};

// The process-wide source the gateway and the route preview route with.
const router::PerformanceSource& measured();

}  // namespace vantrel::performance
