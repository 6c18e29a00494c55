#pragma once
// Whether a session kept on one model of a balanced "qel" route should move:
// the balanced choice is made again for the request at hand and compared
// with the remembered model by their measurements.
//
// Pure apart from the performance source (which reads the clock); works on
// its own copy of the configuration. Safe from any thread.

#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "router/input/route_preview_input.hpp"
#include "router/performance_source.hpp"

namespace vantrel::router {

// True when the request names ("vantrel/{id}") a route of strategy "qel"
// decided under the balanced preference (the route's automatic policy, when
// it has one, replaces the global policy) and either `current` is no longer
// among the route's eligible candidates, or both it and the balanced pick
// have at least 2 measurements, the pick succeeds at least half the time, and
// `current` succeeds less than half the time or is expected to take more
// than 1.5 times as long. Every other case, failures included, is false:
// the session stays.
bool balanced_session_is_slow(const config::RoutingConfig& config, const RoutePreviewInput& input,
                              const config::Model& current,
                              const PerformanceSource& performance = no_measurements());

}  // namespace vantrel::router
