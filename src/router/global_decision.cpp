/*
 * Picks the model for a request in two synchronous halves joined by at most one question to the
 * decision service. The first half filters and classifies, makes a local choice and settles
 * whether asking is worthwhile; the second adopts or rejects the answer, lets the cost rule
 * override either choice, and prices the result. The plan passed between them holds pointers to
 * model and provider records, so the configuration must stay alive and unchanged until the second
 * half has copied the chosen ones.
 */
#include "router/global_decision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <string_view>

#include "cost/estimate.hpp"
#include "router/local_choice.hpp"
#include "router/priced_request.hpp"

namespace vantrel::router {

namespace {

using config::ModelTier;

constexpr std::string_view kSourceLocal = "local";
constexpr std::string_view kSourceQel = "qel";

constexpr std::string_view kBalancedReason =
    "Balanced: matched task capabilities, then compared recent modality-specific latency, success "
    "rate and estimated cost; missing measurements remain unknown.";
constexpr std::string_view kCheapestReason =
    "Cost priority: selected the lowest estimated cost among capable candidates; unknown prices "
    "are "
    "fallback only.";
constexpr std::string_view kSessionKeptReason =
    "Cost priority: kept the session model; switching does not offer a confirmed saving above 20%, "
    "including estimated cache reuse.";
constexpr std::string_view kCostUnknownReason =
    "Cost priority: no comparable price for the selected fallback; estimated cost is unknown.";

// The band lies inside the balanced range of desired_tier, 0.34 up to 0.68, so a score that counts
// as ambiguous asks for the balanced tier.
constexpr double kAmbiguityLow = 0.42;
constexpr double kAmbiguityHigh = 0.66;
// With a single candidate an answer could not change the choice, so no question is worth its
// delay.
constexpr std::size_t kMinQelCandidates = 2;
constexpr double kAcceptanceThreshold = 0.5;
constexpr double kBaseConfidence = 0.72;
constexpr double kDistanceCap = 0.2;
constexpr double kConfidenceCap = 0.96;
// Cost priority leaves the session's model only for a price below this share of its own.
constexpr double kSwitchingFactor = 0.8;

// The local reason stays as the tail, so the user still learns why the local model was picked.
std::string fallback_reason(std::string_view previous) {
  return fmt::format("Qel unavailable or returned an invalid candidate; used local selection. {}",
                     previous);
}

std::string missing_key_reason(std::string_view previous) {
  return fmt::format("Qel is not configured in Settings; used local selection. {}", previous);
}

// Midpoints of the score ranges in desired_tier: 0 to 0.34 gives 0.17, 0.34 to 0.68 gives 0.51,
// and 0.68 to 1 gives 0.84. The return after the switch serves only a value outside the
// enumerators.
double tier_centre(ModelTier tier) {
  switch (tier) {
    case ModelTier::Fast:
      return 0.17;
    case ModelTier::Balanced:
      return 0.51;
    case ModelTier::Strong:
      return 0.84;
  }
  return 0.51;
}

// The request names an enabled "qel" route by "vantrel/{id}".
bool names_qel_route(const config::RoutingConfig& config, const RoutePreviewInput& input) {
  if (!input.requested_model || !input.requested_model->starts_with("vantrel/")) return false;
  // 8 is the length of "vantrel/", so "vantrel/code" leaves "code". The number must change
  // together with the prefix.
  const std::string_view id = std::string_view(*input.requested_model).substr(8);
  return std::any_of(config.routes.begin(), config.routes.end(), [id](const config::RouteRule& r) {
    return r.id == id && r.enabled && r.strategy == config::RouteStrategy::Qel;
  });
}

ModelTier higher(ModelTier a, ModelTier b) {
  return config::rank(a) >= config::rank(b) ? a : b;
}
ModelTier lower(ModelTier a, ModelTier b) {
  return config::rank(a) <= config::rank(b) ? a : b;
}

// Points into the plan's candidate vector, which must not grow or move while these entries are in
// use. An empty cost means the price is unknown, which is not the same as free.
struct Priced {
  const Candidate* candidate;
  std::optional<double> cost;
};

// The cost-priority choice: the cheapest capable candidate of at least the
// target tier, unless the session's model is kept. Updates the choice and
// its reason in place.
Result<void> apply_cost_priority(const config::RoutingConfig& config,
                                 const RoutePreviewInput& input,
                                 const std::vector<Candidate>& candidates, double score,
                                 bool qel_chose, Candidate& chosen, std::string& reason) {
  ModelTier desired = desired_tier(score);
  // An accepted service choice can raise the wanted tier but not lower it: with a score of 0.5, a
  // strong choice lifts the target to strong, while a fast one leaves it at balanced.
  if (qel_chose) desired = higher(desired, chosen.model->tier);

  const auto capable = [&input](const Candidate& c) {
    return c.model->supports_tools || !input.requires_tools;
  };
  // The highest tier among candidates that can meet the tool requirement; it stays empty when none
  // can.
  std::optional<ModelTier> cap;
  for (const Candidate& c : candidates) {
    if (capable(c)) cap = cap ? higher(*cap, c.model->tier) : c.model->tier;
  }
  // Lowering the target to what is available keeps a request routable: if strong is wanted but
  // only fast and balanced models qualify, balanced becomes the target. The candidate that set the
  // cap then passes the filter below, so the list ends up empty only when no candidate is capable.
  const ModelTier target = cap ? lower(desired, *cap) : desired;

  std::vector<Priced> priced;
  for (const Candidate& c : candidates) {
    if (capable(c) && config::rank(c.model->tier) >= config::rank(target)) {
      priced.push_back(Priced{&c, cost::estimate(config, *c.model, as_priced(input))});
    }
  }
  if (priced.empty())
    return fail("No candidate meets the configured capability requirements for cost routing");

  const bool prefer_local = config.policy.prefer_local;
  // Known prices come first in ascending order, then the local provider if preferred, then the
  // smaller id, so the outcome does not depend on configuration order. strong_order also gives NaN
  // a fixed place; a plain less-than would break the consistent ordering the sort requires.
  std::stable_sort(priced.begin(), priced.end(), [prefer_local](const Priced& a, const Priced& b) {
    if (a.cost && b.cost) {
      const auto order = std::strong_order(*a.cost, *b.cost);
      if (order != 0) return order < 0;
    } else if (a.cost.has_value() != b.cost.has_value()) {
      return a.cost.has_value();
    }
    if (prefer_local) {
      const bool a_local = a.candidate->provider->kind == config::ProviderKind::Ollama;
      const bool b_local = b.candidate->provider->kind == config::ProviderKind::Ollama;
      if (a_local != b_local) return a_local;
    }
    return a.candidate->model->id < b.candidate->model->id;
  });

  const Priced* pick = &priced.front();
  reason = kCheapestReason;
  if (config.session_model_id) {
    const auto session = std::find_if(priced.begin(), priced.end(), [&](const Priced& p) {
      return p.candidate->model->id == *config.session_model_id;
    });
    // A session model that is no longer eligible, lacks required tools or falls below the target
    // tier is absent from this list and so is not kept.
    if (session != priced.end()) {
      const std::optional<double> old_cost = session->cost;
      const std::optional<double> new_cost = pick->cost;
      // If the session model costs 0.010, the cheapest must cost less than 0.008 to replace it;
      // 0.0085 keeps the session. Any known price beats an unknown session price, but when both
      // are unknown the session stays.
      const bool switch_pays = new_cost && (!old_cost || *new_cost < kSwitchingFactor * *old_cost);
      if (!switch_pays) {
        pick = &*session;
        reason = kSessionKeptReason;
      }
    }
  }
  // Must follow the session check, because a missing price replaces either of the reasons set
  // above.
  if (!pick->cost) reason = kCostUnknownReason;
  chosen = *pick->candidate;
  return {};
}

}  // namespace

double local_confidence(double score, ModelTier tier) {
  const double distance = std::abs(score - tier_centre(tier));
  return std::min(kBaseConfidence + std::min(distance, kDistanceCap), kConfidenceCap);
}

bool in_ambiguity_band(double score) {
  return score >= kAmbiguityLow && score <= kAmbiguityHigh;
}

Result<GlobalPlan> plan_global(const config::RoutingConfig& config, const RoutePreviewInput& input,
                               bool has_qel_key, const PerformanceSource& performance) {
  GlobalPlan plan;
  plan.candidates = eligible_models(config, input);
  // Returning here guarantees the later steps at least one candidate.
  if (plan.candidates.empty()) return fail(no_eligible_model_error(config, input));
  plan.classification = classify(input);
  plan.chosen =
      VANTREL_TRY(select_local(config, plan.candidates, plan.classification, input, performance));

  const double score = plan.classification.score;
  // Unrecognised stored values become "balanced" here, so the comparisons below agree with the
  // path select_local takes.
  const std::string_view preference = decision_preference(config.policy.decision_preference);
  plan.confidence = local_confidence(score, plan.chosen.model->tier);
  plan.reason = preference == "balanced"
                    ? std::string(kBalancedReason)
                    : local_reason(plan.classification, plan.chosen.model->tier);

  const bool several = plan.candidates.size() >= kMinQelCandidates;
  const bool qel_route = names_qel_route(config, input);
  const bool wanted =
      qel_route || (config.policy.use_qel_when_ambiguous && in_ambiguity_band(score));
  const bool sticky_cost = preference == "cost" && config.session_model_id.has_value();
  // A named route replaces the ambiguity test but none of the other conditions: observe mode, a
  // lone candidate, a missing key, or a cost preference with an established session model each
  // prevent the question.
  plan.ask_qel = config.policy.mode != config::RoutingMode::Observe && several && wanted &&
                 has_qel_key && !sticky_cost;
  // Wrapped before the question is asked, so finish_global can leave the reason alone when the
  // service fails.
  if (plan.ask_qel) plan.reason = fallback_reason(plan.reason);
  // Asking requires a key and this case requires its absence, so at most one of the two prefixes
  // is added.
  if (qel_route && !has_qel_key && several) plan.reason = missing_key_reason(plan.reason);
  return plan;
}

Result<ResolvedRoute> finish_global(const config::RoutingConfig& config,
                                    const RoutePreviewInput& input, GlobalPlan plan,
                                    const std::optional<QelOutcome>& qel) {
  const std::string_view preference = decision_preference(config.policy.decision_preference);
  // Only the choice and the reason are moved out; the plan's candidates and classification are
  // still read further down.
  Candidate chosen = std::move(plan.chosen);
  std::string source(kSourceLocal);
  double confidence = plan.confidence;
  std::string reason = std::move(plan.reason);

  // An error of the service, or no usable choice, leaves the fallback
  // sentence that the plan already holds.
  if (qel && qel->has_value() && qel->value().has_value()) {
    const QelChoice& choice = *qel->value();
    // A confidence of 0.49 is rejected and 0.50 accepted. A missing confidence does not reject the
    // choice: it is adopted and reported with confidence 0.
    if (choice.confidence && *choice.confidence < kAcceptanceThreshold) {
      // Built afresh, since the plan's reason would claim that the service was unavailable
      // although it did answer.
      reason = fmt::format("Qel confidence {:.2f} is below {:.2f}; used local selection. {}",
                           *choice.confidence, kAcceptanceThreshold,
                           local_reason(plan.classification, chosen.model->tier));
    } else {
      chosen = choice.candidate;
      source = kSourceQel;
      confidence = choice.confidence.value_or(0.0);
      reason =
          fmt::format("Qel selected a candidate using the {} preference.{}", preference,
                      choice.confidence ? "" : " Confidence not supplied by the decision service.");
    }
  }

  // Runs after the service's answer so that price has the last word. The source is still the
  // service's at this point, which is how the rule learns to respect the tier of an accepted
  // answer.
  if (cost::is_cost_route(config, as_priced(input))) {
    VANTREL_TRY_VOID(apply_cost_priority(config, input, plan.candidates, plan.classification.score,
                                         source == kSourceQel, chosen, reason));
    // The final pick now comes from the price rule, so neither the service's name nor an earlier
    // confidence describes it any more.
    source = kSourceLocal;
    confidence = 0.0;
  }

  // Estimated only now, because the steps above may have replaced the model.
  const std::optional<double> estimated_cost =
      cost::estimate(config, *chosen.model, as_priced(input));
  double savings = 0;
  // Savings stay 0 when the baseline is unset, not found or unpriced, or when the chosen model is
  // unpriced. A baseline of 0.03 against 0.01 saves 0.02; the reverse is clamped to 0 instead of
  // turning negative.
  if (config.policy.savings_baseline_model_id) {
    if (const config::Model* base = config.find_model(*config.policy.savings_baseline_model_id)) {
      const std::optional<double> base_cost = cost::estimate(config, *base, as_priced(input));
      if (base_cost && estimated_cost) savings = std::max(*base_cost - *estimated_cost, 0.0);
    }
  }

  ResolvedRoute out;
  out.decision = RouteDecision{
      .model_id = chosen.model->id,
      .model_name = chosen.model->name,
      .provider_name = chosen.provider->name,
      .tier = chosen.model->tier,
      .source = std::move(source),
      .confidence = confidence,
      .reason = std::move(reason),
      .estimated_cost = estimated_cost,
      .estimated_savings = savings,
  };
  // The one copy a decision makes: a session route keeps it beyond the
  // document it was decided on.
  out.model = *chosen.model;
  out.provider = *chosen.provider;
  return out;
}

// The parameters are references held across the suspension, so the caller must keep all three
// objects alive until the coroutine completes.
boost::asio::awaitable<Result<ResolvedRoute>> decide_global(const config::RoutingConfig& config,
                                                            const RoutePreviewInput& input,
                                                            const RoutingServices& services) {
  // An empty key counts as none. Since ask_qel is set only when this is true, dereferencing the
  // key below is well defined.
  const bool has_key = services.qel_key && !services.qel_key->empty();
  auto plan = plan_global(config, input, has_key, *services.performance);
  if (!plan) co_return fail(std::move(plan.error()));
  std::optional<QelOutcome> qel;
  if (plan->ask_qel) {
    qel = co_await ask_qel(services.client, config, input, plan->candidates, plan->classification,
                           *services.qel_key, *services.performance, services.qel_timeouts);
  }
  // The plan is moved only after the question has completed, because the exchange reads its
  // candidates and classification by reference. The outcome is empty when nothing was asked.
  co_return finish_global(config, input, std::move(*plan), qel);
}

}  // namespace vantrel::router
