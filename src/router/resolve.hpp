#pragma once
// Route resolution: the model an agent asked for, turned into one routing
// decision. "vantrel/auto" (or no model) is the global decision;
// "vantrel/model/{id}" is that model alone; "vantrel/{route id}" picks among
// the route's candidates by its strategy: "fixed" (its model), "round_robin"
// (weighted rotation within the highest priority) or "qel" (the global
// decision restricted to the route, with a speed shortcut and a rotation
// fallback). Every final choice is made by `decide_global` on a narrowed
// copy of the configuration.
//
// Runs in the awaiting task, concurrently with itself; the only shared state
// it touches is the process-wide rotation (rotation.hpp). The caller owns
// the configuration copy and keeps every argument alive until the awaited
// call completes; nothing stored is changed.

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "router/decision.hpp"
#include "router/global_decision.hpp"

namespace vantrel::router {

// The decision for `input`, with a reason naming the route, the direct model
// choice or the fallback that applied. The access key in `services` is
// offered only to decisions among several candidates (the global decision
// and the first decision of a "qel" route). Fails with the errors of
// `normalize_requested_model`, "Route is unavailable: {id}", "No candidate
// supports the required request capabilities (such as tool calling) for
// this route", `no_eligible_model_error`, or those of `decide_global`.
boost::asio::awaitable<Result<ResolvedRoute>> decide(const config::RoutingConfig& config,
                                                     const RoutePreviewInput& input,
                                                     const RoutingServices& services);

// `decide` for an input whose requested model `normalize_requested_model`
// already produced (over the whole configuration): the gateway's request
// plan normalises once for all its attempts.
boost::asio::awaitable<Result<ResolvedRoute>> decide_normalized(const config::RoutingConfig& config,
                                                                const RoutePreviewInput& input,
                                                                const RoutingServices& services);

}  // namespace vantrel::router
