/*
 * Predicts what a request would cost on a given model, and tells whether the request's route
 * chooses by cost at all. The estimate walks the recent logs once, gathers output sizes and cached
 * shares from comparable requests, and takes the median of each. With too few samples, output
 * falls back to a share of the context and input is priced as uncached. Logs count only while the
 * configuration they were measured under still holds, so editing a model or provider retires its
 * samples.
 */
#include "cost/estimate.hpp"

#include <algorithm>
#include <compare>
#include <string>
#include <string_view>

#include "cost/fingerprint.hpp"

namespace vantrel::cost {

namespace {

constexpr std::string_view kRoutePrefix = "vantrel/";
// Logs that count towards one median: the newest ones.
constexpr std::size_t kMaxLogsPerMedian = 20;
constexpr std::size_t kMinLogsForMedian = 3;
// Output size when too few comparable requests are known: a share of the input.
constexpr double kFallbackOutputShare = 0.18;
constexpr double kMinFallbackOutput = 16;
constexpr double kTokensPerPriceUnit = 1'000'000;

// Context-size buckets: below 4,096; 4,096 to 32,767; 32,768 and more.
int context_bucket(std::uint64_t tokens) {
  if (tokens < 4096) return 0;
  if (tokens < 32768) return 1;
  return 2;
}

// Whether `log` was measured on a configured model under that model's current
// configuration. `scratch` is reused across calls to avoid an allocation per log.
bool measured_under_current_config(const config::RoutingConfig& config,
                                   const config::RequestLog& log, std::string& scratch) {
  const config::Model* logged = config.find_model(log.performance_model_id);
  if (!logged) return false;
  const config::Provider* provider = config.find_provider(logged->provider_id);
  if (!provider) return false;
  // The fingerprint is appended, so text left from the previous log would make the comparison
  // fail.
  scratch.clear();
  append_fingerprint(scratch, *logged, *provider);
  return scratch == log.performance_fingerprint;
}

}  // namespace

bool is_cost_route(const config::RoutingConfig& config, const PricedRequest& request) {
  std::string_view route_id;
  // "vantrel/fast" looks up "fast"; a name without the prefix leaves the id empty and normally
  // ends at the global policy below.
  if (request.requested_model.starts_with(kRoutePrefix)) {
    route_id = request.requested_model.substr(kRoutePrefix.size());
  }
  const auto rule =
      std::find_if(config.routes.begin(), config.routes.end(),
                   [&](const config::RouteRule& r) { return r.enabled && r.id == route_id; });
  if (rule != config.routes.end()) {
    // A route's own policy replaces the global one entirely; the two are not merged.
    const config::RoutingPolicy& policy =
        rule->automatic_policy ? *rule->automatic_policy : config.policy;
    return rule->strategy == config::RouteStrategy::Qel && policy.decision_preference == "cost";
  }
  // A named route that is unknown or disabled is not a cost route, even when the global policy
  // prefers cost.
  if (route_id.empty() || route_id == "auto") return config.policy.decision_preference == "cost";
  return false;
}

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  // A total order even with NaN, where plain < would break the sort's ordering requirement.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return std::strong_order(a, b) < 0; });
  // An even count yields the upper middle value, not an average: 10, 20, 30, 40 gives 30.
  return values[values.size() / 2];
}

std::optional<double> estimate(const config::RoutingConfig& config, const config::Model& model,
                               const PricedRequest& request) {
  if (!config::input_price_known(model) || !config::output_price_known(model)) return std::nullopt;
  const config::Provider* provider = config.find_provider(model.provider_id);
  if (!provider) return std::nullopt;

  // The cached share is learned only when the session continues on this
  // model: the provider's prompt cache serves nobody else.
  const bool learn_cache = config.session_model_id && *config.session_model_id == model.id &&
                           config::cache_price_known(model);
  const std::string own_fingerprint = learn_cache ? fingerprint(model, *provider) : std::string();
  const int bucket = context_bucket(request.context_tokens);

  std::vector<double> outputs;       // of the first comparable logs
  std::vector<double> cache_shares;  // of the first comparable logs of this model
  std::string scratch;
  for (const config::RequestLog& log : config.recent_logs) {
    // Full outputs alone do not end the walk while cached shares are still being learned.
    if (outputs.size() >= kMaxLogsPerMedian &&
        (!learn_cache || cache_shares.size() >= kMaxLogsPerMedian)) {
      break;
    }
    // Output sizes come from any configured model, not just the priced one. The fingerprint is
    // built last, after the cheap checks, and both token counts must be present because they are
    // dereferenced below.
    const bool comparable =
        log.status == "success" && log.performance_requires_vision == request.requires_vision &&
        log.endpoint == request.endpoint && log.requested_model == request.requested_model &&
        context_bucket(log.performance_context_tokens) == bucket && log.input_tokens &&
        log.output_tokens && measured_under_current_config(config, log, scratch);
    if (!comparable) continue;
    if (outputs.size() < kMaxLogsPerMedian)
      outputs.push_back(static_cast<double>(*log.output_tokens));
    if (learn_cache && cache_shares.size() < kMaxLogsPerMedian &&
        log.performance_model_id == model.id && log.performance_fingerprint == own_fingerprint) {
      const double input_tokens = static_cast<double>(*log.input_tokens);
      const double cached = static_cast<double>(std::min(log.cache_read_tokens, *log.input_tokens));
      // The divisor of at least 1 turns a log with zero input into a share of 0.
      cache_shares.push_back(cached / std::max(input_tokens, 1.0));
    }
  }

  const double context = static_cast<double>(request.context_tokens);
  // Without three samples, 1,000 context tokens predict 180 output tokens, while 50 would give 9
  // and are raised to 16.
  double output_tokens = outputs.size() >= kMinLogsForMedian
                             ? *median(std::move(outputs))
                             : std::max(kFallbackOutputShare * context, kMinFallbackOutput);
  // The requested limit also caps the fallback, so it can go below 16.
  if (config.requested_output_tokens) {
    output_tokens = std::min(output_tokens, static_cast<double>(*config.requested_output_tokens));
  }

  double cache_fraction = 0;
  if (cache_shares.size() >= kMinLogsForMedian) {
    cache_fraction = std::clamp(*median(std::move(cache_shares)), 0.0, 1.0);
  }
  const double input_price = cache_fraction * model.cache_cost_per_million +
                             (1 - cache_fraction) * model.input_cost_per_million;
  // With 10,000 context tokens at a blended 1.3 and 500 output tokens at 10, this is (5,000 +
  // 13,000) / 1,000,000 = 0.018.
  return (model.output_cost_per_million * output_tokens + context * input_price) /
         kTokensPerPriceUnit;
}

}  // namespace vantrel::cost
