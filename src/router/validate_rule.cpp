/*
 * Checks route rules against the configured models and reports the first problem as a message. The
 * strict check builds on the structural one: it cleans a working copy of the rule, looks for a
 * model that could serve it now, and then passes the copy on to the structural check. A "qel" rule
 * over all models takes a separate path in both, because its own list plays no part in finding
 * candidates.
 */
#include "router/validate_rule.hpp"

#include <algorithm>
#include <string_view>

#include "protocol/protocol.hpp"

namespace vantrel::router {

namespace {

constexpr std::size_t kMaxRouteIdBytes = 64;
constexpr std::uint32_t kMinWeight = 1;
constexpr std::uint32_t kMaxWeight = 10000;
constexpr std::uint32_t kMaxPriority = 1000000;

// An empty preference is accepted as well as the four names; the comparison is exact, so "Speed"
// is unknown.
bool known_preference(std::string_view preference) {
  return preference.empty() || preference == "balanced" || preference == "speed" ||
         preference == "quality" || preference == "cost";
}

// The length is counted in bytes: 64 pass, 65 do not. Capitals, spaces, dots and non-ASCII bytes
// fail the character test.
bool valid_route_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxRouteIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_configured_model(const config::AppConfig& config, std::string_view id) {
  return config.find_model(id) != nullptr;
}

// A "qel" rule over all models ignores its own candidate list.
bool spans_all_models(const config::RouteRule& rule) {
  return rule.strategy == config::RouteStrategy::Qel && rule.all_models;
}

}  // namespace

// The automatic policy's preference is tested ahead of everything else, so a "qel" rule with both
// an unknown preference and a bad id reports the preference.
Result<void> validate_rule(const config::AppConfig& config, const config::RouteRule& rule) {
  if (rule.strategy == config::RouteStrategy::Qel && rule.automatic_policy &&
      !known_preference(rule.automatic_policy->decision_preference)) {
    return fail("Unknown decision preference");
  }
  if (!valid_route_id(rule.id)) {
    return fail("Use lowercase letters, numbers, hyphens or underscores for the route ID");
  }

  const std::size_t count = rule.model_ids.size();
  bool count_ok = false;
  // Only the length of the list is judged here; repeats still count, and the ids themselves are
  // looked up further down.
  switch (rule.strategy.kind()) {
    case config::RouteStrategy::Fixed:
      count_ok = count == 1;
      break;
    case config::RouteStrategy::RoundRobin:
      count_ok = count >= 1;
      break;
    case config::RouteStrategy::Qel:
      count_ok = count >= 1 || rule.all_models;
      break;
    case config::RouteStrategy::Unknown:
      return fail("Unknown routing strategy");
  }
  if (!count_ok) {
    return fail("Select one model for a fixed route, or multiple candidates for other strategies");
  }

  // Settings of models that are not candidates are checked too: they are
  // stored with the rule and would apply if the model were added back.
  if (rule.strategy != config::RouteStrategy::Qel) {
    for (const auto& [model_id, settings] : rule.model_settings) {
      // Both weight bounds are inclusive: 1 and 10000 pass, 0 and 10001 fail. One bad entry
      // refuses the whole rule.
      if (settings.weight < kMinWeight || settings.weight > kMaxWeight ||
          settings.priority > kMaxPriority) {
        return fail("Weight must be between 1 and 10000; priority between 0 and 1000000");
      }
    }
  }

  if (!spans_all_models(rule)) {
    for (auto it = rule.model_ids.begin(); it != rule.model_ids.end(); ++it) {
      // The search covers only the entries before this one and yields `it` when none matches. In
      // [a, b, a] the third entry finds the first, so it counts as repeated.
      const bool repeated = std::find(rule.model_ids.begin(), it, *it) != it;
      if (repeated || !is_configured_model(config, *it)) return fail("Invalid candidate model");
    }
  }
  return {};
}

Result<void> validate_available_rule(const config::AppConfig& config,
                                     const config::RouteRule& rule) {
  // The clean-up can change the outcome of the count check: a fixed rule listing [a, a] becomes
  // [a] and passes, while one whose ids are all unknown becomes empty.
  config::RouteRule working = rule;
  working.model_ids.clear();
  for (const std::string& id : rule.model_ids) {
    if (!is_configured_model(config, id)) continue;
    if (std::find(working.model_ids.begin(), working.model_ids.end(), id) !=
        working.model_ids.end()) {
      continue;
    }
    working.model_ids.push_back(id);
  }
  // Settings must go along with their dropped candidates, or an out-of-range weight left behind
  // would make `validate_rule` refuse the copy.
  std::erase_if(working.model_settings, [&working](const auto& entry) {
    return std::find(working.model_ids.begin(), working.model_ids.end(), entry.first) ==
           working.model_ids.end();
  });

  constexpr std::string_view kNoCandidate = "No compatible enabled candidate for this route";
  if (!rule.enabled) return fail(std::string(kNoCandidate));

  const bool all_models = spans_all_models(working);
  // One usable model is enough. It must be enabled, be listed (unless the rule spans all models),
  // belong to an enabled provider and have an API type that parses.
  const bool compatible =
      std::any_of(config.models.begin(), config.models.end(), [&](const config::Model& model) {
        if (!model.enabled) return false;
        if (!all_models && std::find(working.model_ids.begin(), working.model_ids.end(),
                                     model.id) == working.model_ids.end()) {
          return false;
        }
        const auto provider = std::find_if(
            config.providers.begin(), config.providers.end(),
            [&](const config::Provider& p) { return p.id == model.provider_id && p.enabled; });
        if (provider == config.providers.end()) return false;
        return protocol::parse(config::effective_api_type(model, *provider)).has_value();
      });
  if (!compatible) return fail(std::string(kNoCandidate));

  // The structural check runs last, so a rule with a bad id and no usable candidate reports the
  // missing candidate.
  return validate_rule(config, working);
}

}  // namespace vantrel::router
