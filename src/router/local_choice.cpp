/*
 * Chooses one candidate from configuration, price and measurements alone. Under the speed, quality
 * and cost preferences each candidate is reduced to one number and the smallest wins; any other
 * preference takes the balanced path, which weighs latency, cost and success against the medians
 * of the group and then compares candidates key by key. Both paths scan in list order and replace
 * the current best only for a strictly better one, so an earlier candidate keeps a full tie.
 */
#include "router/local_choice.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "cost/estimate.hpp"
#include "router/latency.hpp"
#include "router/priced_request.hpp"

namespace vantrel::router {

namespace {

using config::ModelTier;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Keeps the divisor above zero when the median itself is 0, as when the known costs are all zero.
constexpr double kMinReferenceMedian = 0.000001;
constexpr double kLatencyWeight = 0.6;
constexpr double kCostWeight = 0.4;
// Equals the term of a measured success rate of 0.75, so an untried model ranks between reliable
// and failing ones.
constexpr double kUnmeasuredSuccessTerm = 0.5;

std::unexpected<Error> no_eligible_model() {
  return fail("No eligible model");
}

int tier_distance(ModelTier a, ModelTier b) {
  return std::abs(config::rank(a) - config::rank(b));
}
bool below(ModelTier tier, ModelTier desired) {
  return config::rank(tier) < config::rank(desired);
}
bool is_local(const config::Provider& provider) {
  return provider.kind == config::ProviderKind::Ollama;
}

// The "speed"/"quality" key: blended price per million tokens scaled down,
// plus a penalty for a tier below or away from the desired one, minus a bonus
// for a preferred local provider. Operations in this order, for exact ties.
double price_tier_score(const Candidate& c, ModelTier desired, bool prefer_local) {
  // Weighs input three to one over output: prices of 3 and 15 blend to 6, which contributes 0.3.
  const double price =
      (0.75 * c.model->input_cost_per_million + 0.25 * c.model->output_cost_per_million) / 20;
  // One rank below the desired tier costs 5.5 and one rank above costs 2, so a model that is too
  // weak is penalised more than one that is too strong.
  const double tier_term =
      (below(c.model->tier, desired) ? 3.5 : 0.0) + 2.0 * tier_distance(c.model->tier, desired);
  const double local_bonus = prefer_local && is_local(*c.provider) ? -2.0 : 0.0;
  return price + tier_term + local_bonus;
}

// The first candidate with the smallest key: what a stable ascending sort
// puts first. A key that cannot be ordered (NaN) neither wins nor loses.
template <typename KeyFn>
std::size_t first_smallest(std::span<const Candidate> candidates, KeyFn key) {
  // Reads the first candidate unconditionally, so callers must rule out an empty list beforehand.
  std::size_t best = 0;
  double best_key = key(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const double k = key(candidates[i]);
    if (k < best_key) {
      best = i;
      best_key = k;
    }
  }
  return best;
}

// Median of the known values, at least kMinReferenceMedian; 1.0 for none.
double reference_median(std::vector<double> known) {
  const std::optional<double> m = cost::median(std::move(known));
  // The 1.0 is only a placeholder: with no known value, every candidate takes the fixed term for
  // unknowns and nothing is divided by it.
  return m ? std::max(*m, kMinReferenceMedian) : 1.0;
}

struct Weighed {
  std::optional<double> latency_ms;
  std::optional<double> cost;
  PerformanceSummary summary;
  double score = 0;
};

// A three-way preference: negative when `a` is strictly better than `b`.
int prefer(bool a_good, bool b_good) {
  return a_good == b_good ? 0 : (a_good ? -1 : 1);
}

}  // namespace

std::string_view decision_preference(std::string_view stored) {
  // A recognised value is returned as a view of the caller's own string, which must therefore
  // outlive the result.
  if (stored == "speed" || stored == "quality" || stored == "cost") return stored;
  return "balanced";
}

Result<Candidate> select_local(const config::RoutingConfig& config,
                               std::span<const Candidate> candidates,
                               const Classification& classification, const RoutePreviewInput& input,
                               const PerformanceSource& performance) {
  const std::string_view preference = config.policy.decision_preference;
  ModelTier desired = desired_tier(classification.score);
  if (preference == "speed") desired = ModelTier::Fast;
  if (preference == "quality") desired = ModelTier::Strong;
  // Tests the stored text directly, so an unknown or empty preference also takes the balanced
  // path, which does its own check for an empty list.
  if (preference != "speed" && preference != "quality" && preference != "cost") {
    return select_balanced(config, candidates, input, desired, performance);
  }
  if (candidates.empty()) return no_eligible_model();

  std::size_t chosen = 0;
  if (preference == "cost") {
    // Unpriced candidates sort after every priced one.
    chosen = first_smallest(candidates, [&](const Candidate& c) {
      // When no candidate has a price, all keys are equal and the first candidate is chosen.
      return cost::estimate(config, *c.model, as_priced(input)).value_or(kInfinity);
    });
  } else {
    const bool prefer_local = config.policy.prefer_local;
    chosen = first_smallest(
        candidates, [&](const Candidate& c) { return price_tier_score(c, desired, prefer_local); });
  }
  return candidates[chosen];
}

Result<Candidate> select_balanced(const config::RoutingConfig& config,
                                  std::span<const Candidate> candidates,
                                  const RoutePreviewInput& input, ModelTier desired,
                                  const PerformanceSource& performance) {
  if (candidates.empty()) return no_eligible_model();
  // There is nothing to compare, so no measurement or price is looked up.
  if (candidates.size() == 1) return candidates.front();

  const double output_tokens = output_estimate(input.estimated_context_tokens);

  // Entry i belongs to candidate i; the comparison below relies on the shared index.
  std::vector<Weighed> weighed(candidates.size());
  std::vector<double> known_latencies;
  std::vector<double> known_costs;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    Weighed& w = weighed[i];
    w.summary = performance.summary(config, *c.model, *c.provider, input);
    w.latency_ms = expected_latency(w.summary, output_tokens);
    w.cost = cost::estimate(config, *c.model, as_priced(input));
    // Only known values enter the medians, so a missing measurement does not shift the reference
    // for the others.
    if (w.latency_ms) known_latencies.push_back(*w.latency_ms);
    if (w.cost) known_costs.push_back(*w.cost);
  }
  const double latency_median = reference_median(std::move(known_latencies));
  const double cost_median = reference_median(std::move(known_costs));
  for (Weighed& w : weighed) {
    // The logarithm dampens outliers: a latency at the median adds about 0.42 and three times the
    // median about 0.83. An unknown latency adds 0.6, as if it were about 1.7 times the median.
    // Cost follows the same curve with its smaller weight.
    const double latency_term = w.latency_ms
                                    ? kLatencyWeight * std::log(*w.latency_ms / latency_median + 1)
                                    : kLatencyWeight;
    const double cost_term =
        w.cost ? kCostWeight * std::log(*w.cost / cost_median + 1) : kCostWeight;
    // A success rate of 0.9 adds 0.2 and a rate of 0 adds 2, so frequent failures can outweigh a
    // good price and speed. The rate is read only when there are samples.
    const double success_term =
        w.summary.samples > 0 ? 2 * (1 - w.summary.success_rate) : kUnmeasuredSuccessTerm;
    w.score = (latency_term + cost_term) + success_term;
  }

  const bool requires_tools = input.requires_tools;
  const bool prefer_local = config.policy.prefer_local;
  // A context window of 0 counts as fitting any request, so such a model is not ranked down.
  const auto fits_context = [&input](const config::Model& m) {
    return m.context_window == 0 || m.context_window >= input.estimated_context_tokens;
  };
  // Negative when candidate i is strictly better than candidate j, by the
  // first key that differs.
  const auto compare = [&](std::size_t i, std::size_t j) -> int {
    const config::Model& a = *candidates[i].model;
    const config::Model& b = *candidates[j].model;
    if (requires_tools) {
      if (int p = prefer(a.supports_tools, b.supports_tools)) return p;
    }
    // Capability keys come before the weighted score, so a cheap, quick model below the desired
    // tier loses to a dearer one that reaches it. These keys only rank: if no candidate satisfies
    // one, it ties and the next key decides.
    if (int p = prefer(!below(a.tier, desired), !below(b.tier, desired))) return p;
    if (int p = prefer(fits_context(a), fits_context(b))) return p;
    // Among tiers that are high enough the nearest wins: when fast is desired but absent, balanced
    // beats strong.
    if (int d = tier_distance(a.tier, desired) - tier_distance(b.tier, desired)) return d;
    // A total order even for NaN, so the scan cannot meet contradictory comparisons. The local
    // preference and the id matter only when two scores are identical.
    const auto by_score = std::strong_order(weighed[i].score, weighed[j].score);
    if (by_score != 0) return by_score < 0 ? -1 : 1;
    if (prefer_local) {
      if (int p = prefer(is_local(*candidates[i].provider), is_local(*candidates[j].provider)))
        return p;
    }
    return a.id.compare(b.id);
  };

  std::size_t best = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (compare(i, best) < 0) best = i;
  }
  return candidates[best];
}

// The tier passed in is that of the chosen model, which may differ from the one the score asked
// for. With the signals "tool use" and "long context" and a strong model, the text reads "Selected
// the strong eligible model based on tool use, long context."
std::string local_reason(const Classification& classification, ModelTier tier) {
  std::string_view word = "lowest-cost fast";
  if (tier == ModelTier::Balanced) word = "balanced";
  if (tier == ModelTier::Strong) word = "strong";
  if (classification.signals.empty()) {
    return fmt::format("Routine request; selected the {} eligible model.", word);
  }
  return fmt::format("Selected the {} eligible model based on {}.", word,
                     fmt::join(classification.signals, ", "));
}

}  // namespace vantrel::router
