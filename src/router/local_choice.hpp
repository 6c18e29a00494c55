#pragma once
// The router's own choice among eligible candidates, without the remote
// decision service (or as its fallback), by the policy's decision preference:
// a price-and-tier score for "speed" and "quality", the estimated request cost
// for "cost", and for everything else a balance of measured latency,
// estimated cost and measured success after capability tests.
//
// Pure functions of their arguments (the performance source may read the
// clock); nothing is kept between calls. Safe from any thread.

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "router/candidates.hpp"
#include "router/classify.hpp"
#include "router/performance_source.hpp"

namespace vantrel::router {

// "speed", "quality" or "cost" for exactly that word; "balanced" for every
// other stored text, the empty one included.
std::string_view decision_preference(std::string_view stored);

// The candidate the policy's stored decision preference picks; ties keep
// eligibility order. Fails with "No eligible model" for no candidates.
[[nodiscard]] Result<Candidate> select_local(
    const config::RoutingConfig& config, std::span<const Candidate> candidates,
    const Classification& classification, const RoutePreviewInput& input,
    const PerformanceSource& performance = no_measurements());

// The balanced choice for a request that asks for `desired` tier: tool
// support, tier floor, context fit and tier distance first, then the balanced
// score, then a local provider (when preferred), then the smaller model id.
// Fails with "No eligible model" for no candidates.
[[nodiscard]] Result<Candidate> select_balanced(
    const config::RoutingConfig& config, std::span<const Candidate> candidates,
    const RoutePreviewInput& input, config::ModelTier desired,
    const PerformanceSource& performance = no_measurements());

// The reason sentence of a local choice of a model of `tier`.
std::string local_reason(const Classification& classification, config::ModelTier tier);

}  // namespace vantrel::router
