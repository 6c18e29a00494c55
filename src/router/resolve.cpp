/*
 * Turns a requested model into a decision by narrowing a copy of the configuration until
 * `decide_global` can choose just what the request allows. `decide_canonical` separates the
 * global, direct model and route cases; for a route, `plan_rule` computes the candidates and
 * `resolve_rule` applies the strategy. Two sets of services travel together, the caller's own and
 * one without the key, and the step decides which is used. The reason text is rewritten after a
 * successful decision, so errors from `decide_global` pass through unchanged.
 */
#include "router/resolve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "router/local_choice.hpp"
#include "router/requested_model.hpp"
#include "router/rotation.hpp"

namespace vantrel::router {

namespace {

constexpr std::string_view kPrefix = "vantrel/";
constexpr std::string_view kModelPrefix = "model/";

constexpr std::string_view kDirectModelReason = "Used the model directly selected for this agent.";
constexpr std::string_view kSpeedReason =
    "Speed priority: selected locally using recent measured latency, throughput and success rate.";
constexpr std::string_view kNoSpeedMeasurements = "No fresh comparable speed measurements";

// Keeps the models whose id `keep` accepts, in their order.
template <typename Keep>
void narrow_models(config::RoutingConfig& config, Keep keep) {
  std::erase_if(config.models, [&keep](const config::Model& m) { return !keep(m); });
}

void keep_only(config::RoutingConfig& config, std::string_view id) {
  narrow_models(config, [id](const config::Model& m) { return m.id == id; });
}

// A model without settings has priority 0, the same as one set to 0 explicitly.
std::uint32_t priority_of(const config::RouteRule& rule, const config::Model& model) {
  const auto it = rule.model_settings.find(model.id);
  return it == rule.model_settings.end() ? 0 : it->second.priority;
}

// A "qel" rule ignores configured weights and rotates evenly. Elsewhere a missing or zero weight
// counts as 1, so it does not take a candidate out of the rotation.
std::uint64_t weight_of(const config::RouteRule& rule, const config::Model& model) {
  if (rule.strategy == config::RouteStrategy::Qel) return 1;
  const auto it = rule.model_settings.find(model.id);
  if (it == rule.model_settings.end() || it->second.weight == 0) return 1;
  return it->second.weight;
}

// A rule's working state before its strategy runs (steps 1 to 9 of the rule
// procedure): the rule copy narrowed to the candidates, and the candidates.
struct RulePlan {
  config::RoutingConfig copy;
  std::vector<Candidate> candidates;
  std::string preference;  // normalised
  bool speed_rule = false;
};

// Works in a strict order: restrict to the rule's models, settle the policy, find eligible models,
// filter them, then cut the copy down to the result. On success `candidates` is never empty, which
// `pick` relies on.
Result<RulePlan> plan_rule(const config::RoutingConfig& config, const RoutePreviewInput& input,
                           const config::RouteRule& rule) {
  const bool qel = rule.strategy == config::RouteStrategy::Qel;
  RulePlan plan{.copy = config};
  narrow_models(plan.copy, [&rule](const config::Model& m) { return rule.includes(m.id); });
  // The rule's own policy replaces these three fields; endpoint, model and the rest still come
  // from the global policy. This must precede the reading of the preference below, or the global
  // preference would decide.
  if (qel && rule.automatic_policy) {
    plan.copy.policy.prefer_local = rule.automatic_policy->prefer_local;
    plan.copy.policy.decision_preference = rule.automatic_policy->decision_preference;
    plan.copy.policy.savings_baseline_model_id = rule.automatic_policy->savings_baseline_model_id;
  }
  plan.copy.policy.mode = config::RoutingMode::Auto;
  plan.preference = std::string(decision_preference(plan.copy.policy.decision_preference));
  plan.speed_rule = qel && plan.preference == "speed";

  plan.candidates = eligible_models(plan.copy, input);
  // Under "speed" and "cost", a request that needs tools drops candidates without tool support
  // here. An empty list gives this error even if `eligible_models` had already returned nothing.
  if ((plan.speed_rule || (qel && plan.preference == "cost")) && input.requires_tools) {
    std::erase_if(plan.candidates, [](const Candidate& c) { return !c.model->supports_tools; });
    if (plan.candidates.empty()) {
      return fail(
          "No candidate supports the required request capabilities (such as tool calling) for this "
          "route");
    }
  }
  // Keeps the highest priority group: with priorities 5, 5 and 2, `top` becomes 5 and the third
  // candidate goes. At least one candidate has the top value, so this step cannot empty the list.
  if (rule.strategy == config::RouteStrategy::RoundRobin && !plan.candidates.empty()) {
    std::uint32_t top = 0;
    for (const Candidate& c : plan.candidates) top = std::max(top, priority_of(rule, *c.model));
    std::erase_if(plan.candidates,
                  [&](const Candidate& c) { return priority_of(rule, *c.model) != top; });
  }
  if (plan.candidates.empty()) return fail(no_eligible_model_error(plan.copy, input));

  std::vector<std::string_view> ids;
  for (const Candidate& c : plan.candidates) ids.push_back(c.model->id);
  // Second narrowing: models that belong to the rule but were not eligible, or fell to the filters
  // above, must leave the copy too, because `decide_global` works from the copy and not from
  // `candidates`.
  narrow_models(plan.copy, [&ids](const config::Model& m) {
    return std::find(ids.begin(), ids.end(), m.id) != ids.end();
  });
  return plan;
}

// The candidate a rule takes when its strategy did not decide: the first for
// "fixed" (and any unknown strategy), the next in the weighted rotation for
// "round_robin" and "qel".
const Candidate& pick(const RulePlan& plan, const config::RouteRule& rule, std::string_view name) {
  if (rule.strategy != config::RouteStrategy::RoundRobin &&
      rule.strategy != config::RouteStrategy::Qel) {
    return plan.candidates.front();
  }
  // Built in candidate order, because the index returned by `rotation_pick` is used on
  // `candidates`. The key joins the install id and the route name, so routes with different names
  // rotate separately.
  std::vector<std::uint64_t> weights;
  for (const Candidate& c : plan.candidates) weights.push_back(weight_of(rule, *c.model));
  const std::string key = fmt::format("{}:{}", plan.copy.install_id, name);
  return plan.candidates[rotation_pick(key, weights)];
}

// Tries the strategy's own answer first and falls through to a rotation or the fixed pick. A speed
// rule with measurements ends at the fastest model, and one without them goes directly to the
// rotation without asking the service. Other "qel" rules make a decision with the key and may keep
// it. `note` is set on the fallback paths alone and selects the wording of the final reason.
boost::asio::awaitable<Result<ResolvedRoute>> resolve_rule(const config::RoutingConfig& config,
                                                           const RoutePreviewInput& input,
                                                           const config::RouteRule& rule,
                                                           std::string_view name,
                                                           const RoutingServices& services,
                                                           const RoutingServices& keyless) {
  auto planned = plan_rule(config, input, rule);
  if (!planned) co_return fail(std::move(planned.error()));
  RulePlan& plan = *planned;

  std::optional<std::string> note;
  if (plan.speed_rule) {
    const auto fastest = services.performance->fastest(
        plan.copy, plan.candidates, input.estimated_context_tokens, input.requires_vision);
    if (fastest) {
      keep_only(plan.copy, *fastest);
      // Just one model is left, so the keyless services suffice; the call still supplies the
      // complete `ResolvedRoute`.
      auto decided = co_await decide_global(plan.copy, input, keyless);
      if (decided) decided->decision.reason = kSpeedReason;
      co_return decided;
    }
    note = std::string(kNoSpeedMeasurements);
  } else if (rule.strategy == config::RouteStrategy::Qel) {
    auto decided = co_await decide_global(plan.copy, input, services);
    if (!decided) co_return decided;
    // A decision that did not come from the service is kept for a lone candidate, or under "cost"
    // and "balanced". For example, a local decision under "quality" is kept with one candidate but
    // replaced by the rotation with three.
    const bool accepted = decided->decision.source == "qel" || plan.candidates.size() == 1 ||
                          plan.preference == "cost" || plan.preference == "balanced";
    if (accepted) co_return decided;
    // A local quality decision among several candidates is no better than
    // spreading the load: rotate instead, and say why.
    const std::string& reason = decided->decision.reason;
    // Keeps the text before the first semicolon, since the final reason adds its own clause after
    // one. Without a semicolon, `find` returns npos and the whole reason is kept.
    note = reason.substr(0, reason.find(';'));
  }

  // Copied into a string of its own, because `keep_only` erases and moves models while it is still
  // comparing against this id.
  const std::string picked = pick(plan, rule, name).model->id;
  keep_only(plan.copy, picked);
  auto decided = co_await decide_global(plan.copy, input, keyless);
  if (!decided) co_return decided;
  decided->decision.reason =
      note ? fmt::format("{}; fell back to equal load balancing among eligible candidates.", *note)
           : fmt::format("Route {}: {}", name, rule.strategy.text());
  co_return decided;
}

// `decide` once the requested model is in its canonical form.
boost::asio::awaitable<Result<ResolvedRoute>> decide_canonical(
    const config::RoutingConfig& config, const RoutePreviewInput& input,
    const std::optional<std::string>& normalised, const RoutingServices& services) {
  // A name without the prefix is treated like no name at all and gets the global decision.
  if (!normalised || !normalised->starts_with(kPrefix)) {
    co_return co_await decide_global(config, input, services);
  }
  const std::string name = normalised->substr(kPrefix.size());

  // Decisions on a single candidate never reach the decision service, so
  // they are not handed the key at all.
  RoutingServices keyless = services;
  // Cleared on the copy; `services` keeps its key for the global decision and for the first
  // decision of a "qel" route.
  keyless.qel_key.reset();

  if (name == "auto") {
    // A configured route with the id "auto" takes the place of the global decision. Its `enabled`
    // flag is not examined here, so a disabled one reaches the lookup below and is reported as
    // unavailable.
    const bool auto_route = std::any_of(config.routes.begin(), config.routes.end(),
                                        [](const config::RouteRule& r) { return r.id == "auto"; });
    if (!auto_route) co_return co_await decide_global(config, input, services);
  } else if (name.starts_with(kModelPrefix)) {
    config::RoutingConfig copy = config;
    // "vantrel/model/m1" has become "model/m1" by now, and this removes the second prefix to leave
    // "m1". An id that matches nothing leaves no models, and the outcome is then up to
    // `decide_global`.
    keep_only(copy, std::string_view(name).substr(kModelPrefix.size()));
    copy.policy.mode = config::RoutingMode::Auto;
    auto decided = co_await decide_global(copy, input, keyless);
    if (decided) decided->decision.reason = kDirectModelReason;
    co_return decided;
  }

  // `rule` points into the caller's `config`, which therefore must not change while `resolve_rule`
  // is awaited; narrowing happens on copies.
  const auto rule =
      std::find_if(config.routes.begin(), config.routes.end(),
                   [&name](const config::RouteRule& r) { return r.id == name && r.enabled; });
  if (rule == config.routes.end()) co_return failf("Route is unavailable: {}", name);
  co_return co_await resolve_rule(config, input, *rule, name, services, keyless);
}

}  // namespace

boost::asio::awaitable<Result<ResolvedRoute>> decide(const config::RoutingConfig& config,
                                                     const RoutePreviewInput& input,
                                                     const RoutingServices& services) {
  auto normalised = normalize_requested_model(config, input.requested_model);
  if (!normalised) co_return fail(std::move(normalised.error()));
  // `normalised` is passed by reference and lives in this frame until the awaited call ends.
  co_return co_await decide_canonical(config, input, *normalised, services);
}

boost::asio::awaitable<Result<ResolvedRoute>> decide_normalized(const config::RoutingConfig& config,
                                                                const RoutePreviewInput& input,
                                                                const RoutingServices& services) {
  // Nothing is normalised or counted here. A raw name such as "m1" would not be rejected: lacking
  // the prefix, it would get the global decision, so callers must pass the canonical form.
  co_return co_await decide_canonical(config, input, input.requested_model, services);
}

}  // namespace vantrel::router
