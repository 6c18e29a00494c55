#pragma once
// The expected price of one request on one model, before it is sent, and
// whether a request is routed by cost at all.
//
// Pure functions of a configuration copy that the caller owns; no I/O, no
// clock. The copy's runtime-only fields are inputs: `recent_logs` (newest
// first; loaded by callers only when `is_cost_route` holds, else empty),
// `requested_output_tokens` and `session_model_id`.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/routing_config.hpp"

namespace vantrel::cost {

// What the estimate reads of the request it prices. Views: what they refer
// to outlives every call that reads them.
struct PricedRequest {
  std::string_view endpoint;         // the client protocol's endpoint, e.g. "chat/completions"
  std::string_view requested_model;  // the agent's "model"; "" when it names none
  bool requires_vision = false;      // the request carries images
  std::uint64_t context_tokens = 0;  // input tokens of the whole request
};

// True when the request falls under the "cost" decision preference: through
// the enabled route it names ("vantrel/{id}"), which then decides alone (a
// "qel" route whose effective preference is "cost"), or, for no route, "auto"
// or no requested model, through the global policy. Exact comparisons.
bool is_cost_route(const config::RoutingConfig& config, const PricedRequest& request);

// The upper median: the element at index n / 2 of the values sorted in the
// total order of doubles; none for an empty list.
std::optional<double> median(std::vector<double> values);

// The estimated cost of the request on `model` (a candidate or any configured
// model), in the currency of the configured prices; none when the input or
// output price is unknown or the model's provider is not configured. The
// output size is learned from comparable recent requests on any model, and
// the cached share of the input from the model's own logs when the request's
// session already uses that model.
std::optional<double> estimate(const config::RoutingConfig& config, const config::Model& model,
                               const PricedRequest& request);

}  // namespace vantrel::cost
