#pragma once
// The eligible candidates of a request: the (model, provider) pairs that can
// serve it at all. Every routing step starts from this list and keeps its
// order (the configuration's model order) for tie-breaks.
//
// Pure functions of a request's view of the configuration; safe from any thread.

#include <vector>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "router/input/route_preview_input.hpp"

namespace vantrel::router {

// A model and its provider as the request's view of the configuration holds
// them: pointers into the published document, which outlives every decision
// made on it, so that a decision over hundreds of models copies none of
// them. Never null. Two candidates are equal when they are the same records.
struct Candidate {
  const config::Model* model;
  const config::Provider* provider;

  bool operator==(const Candidate&) const = default;
};

// Enabled models, image-capable when the request carries images, each with
// the first enabled provider of its provider_id, whose effective API type and
// the request's endpoint are both known protocols; in configuration order.
// Tool support is not a filter here. Never fails. The candidates point into
// `config.document`.
std::vector<Candidate> eligible_models(const config::RoutingConfig& config,
                                       const RoutePreviewInput& input);

// Why `eligible_models` came out empty, as a sentence for the user. Call it
// only for an empty candidate set, with the same (possibly narrowed)
// configuration that `eligible_models` was given.
Error no_eligible_model_error(const config::RoutingConfig& config, const RoutePreviewInput& input);

}  // namespace vantrel::router
