#pragma once
// The request sent to the decision service: a description of the request
// (its size, needs, complexity and the derived stakes) and of every eligible
// candidate (capabilities, price band, estimated cost, measured performance),
// wrapped in the form the endpoint asks for. The prompt itself is never part
// of it: only the classification's score and signal names are.
//
// Pure apart from the performance source, which may read the clock. Safe
// from any thread.

#include <boost/json/value.hpp>
#include <span>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "router/candidates.hpp"
#include "router/classify.hpp"
#include "router/performance_source.hpp"

namespace vantrel::router {

// The Decisions form (a choice question over the candidates) for a
// Decisions endpoint, which fails with "OpenRouter Decisions requires a model
// ID" when the trimmed `qel_model` is empty; otherwise the chat form when the
// trimmed `qel_model` is not empty, else the bare state object. Object keys
// are written in ascending byte order by the JSON writer; a float that is not
// finite is null.
[[nodiscard]] Result<boost::json::value> qel_request_body(
    const config::RoutingConfig& config, const RoutePreviewInput& input,
    std::span<const Candidate> candidates, const Classification& classification,
    const PerformanceSource& performance = no_measurements());

}  // namespace vantrel::router
