#pragma once
// The outcome of routing one request: which model serves it, who chose it,
// how sure the choice is, why, and what it is expected to cost.

#include <optional>
#include <string>

#include "common/json.hpp"
#include "config/provider.hpp"

namespace vantrel::router {

struct RouteDecision {
  std::string model_id;
  std::string model_name;
  std::string provider_name;
  config::ModelTier tier = config::ModelTier::Fast;
  std::string source;  // "local" or "qel"
  double confidence = 0;
  std::string reason;  // a sentence for the user
  std::optional<double> estimated_cost;
  double estimated_savings = 0;  // never negative

  bool operator==(const RouteDecision&) const = default;
};

// A decision with copies of the chosen records, taken from the configuration
// copy the decision was made on.
struct ResolvedRoute {
  RouteDecision decision;
  config::Model model;
  config::Provider provider;

  bool operator==(const ResolvedRoute&) const = default;
};

// The object form, keys in declaration order; a float that is not finite,
// and an unknown cost, is written as null.
void write_value(json::Out& out, const RouteDecision& value);

}  // namespace vantrel::router
