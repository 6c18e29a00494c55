#pragma once
// Checks on route rules: the structural check made whenever a rule is saved,
// and the stricter check made before a rule is offered to an agent.
//
// Both are pure functions of their arguments: they read the configuration
// document and the rule and change neither. Safe from any thread.

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/route.hpp"

namespace vantrel::router {

// The rule's id, strategy, candidate count, per-model settings and candidate
// ids, checked in that order; the first failure's message is the error.
// Candidate ids must name configured models (enabled or not) exactly once,
// except in a "qel" rule over all models.
[[nodiscard]] Result<void> validate_rule(const config::AppConfig& config,
                                         const config::RouteRule& rule);

// Whether `rule` can be offered to an agent now: it must be enabled and keep
// at least one enabled candidate of an enabled provider whose API type is a
// known protocol. Candidate ids that name no configured model, and repeats,
// are forgiven (dropped from a working copy) before `validate_rule` runs.
[[nodiscard]] Result<void> validate_available_rule(const config::AppConfig& config,
                                                   const config::RouteRule& rule);

}  // namespace vantrel::router
