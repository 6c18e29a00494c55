/*
 * Checks a proposed agent connection against a configuration and returns the chosen bindings with
 * their catalog. A binding is either "model/" plus a model id or a route id, and the helpers split
 * on that prefix. The default binding is first checked by itself, then expanded into candidate
 * models, one of which must be usable and speak a parseable protocol.
 */
#include "lib/agent_connection.hpp"

#include <algorithm>

#include "agent_catalog/agent_catalog.hpp"
#include "protocol/protocol.hpp"
#include "router/validate_rule.hpp"

namespace vantrel::lib {

namespace {

constexpr std::string_view kModelPrefix = "model/";

const config::Provider* provider_of(const config::AppConfig& config, const config::Model& model) {
  return config.find_provider(model.provider_id);
}

bool usable(const config::AppConfig& config, const config::Model& model) {
  const config::Provider* provider = provider_of(config, model);
  // A model whose provider id matches no provider counts as unusable, just like a disabled one.
  return model.enabled && provider && provider->enabled;
}

Result<void> check_default(const config::AppConfig& config, std::string_view binding) {
  if (binding.starts_with(kModelPrefix)) {
    // For example "model/abc" leaves the id "abc"; a binding without the prefix is matched whole
    // against route ids.
    const std::string_view id = binding.substr(kModelPrefix.size());
    const bool found = std::ranges::any_of(
        config.models, [&](const config::Model& m) { return m.id == id && usable(config, m); });
    if (!found) return fail("Model is unavailable");
    return {};
  }
  auto route = std::ranges::find_if(
      config.routes, [&](const config::RouteRule& r) { return r.id == binding && r.enabled; });
  if (route == config.routes.end()) return fail("Route is unavailable");
  return router::validate_available_rule(config, *route);
}

Result<std::vector<const config::Model*>> candidates(const config::AppConfig& config,
                                                     std::string_view binding) {
  // The pointers refer into `config.models`, so they hold only while that configuration lives
  // unchanged.
  std::vector<const config::Model*> out;
  if (binding.starts_with(kModelPrefix)) {
    const std::string_view id = binding.substr(kModelPrefix.size());
    for (const config::Model& m : config.models) {
      if (m.id == id) out.push_back(&m);
    }
    return out;
  }
  const config::RouteRule* route = config.find_route(binding);
  if (!route) return fail("Route is unavailable");
  // `all_models` counts only under the Qel strategy; any other route is limited to its
  // `model_ids`.
  const bool every_model = route->strategy == config::RouteStrategy::Qel && route->all_models;
  for (const config::Model& m : config.models) {
    if (every_model || std::ranges::find(route->model_ids, m.id) != route->model_ids.end())
      out.push_back(&m);
  }
  return out;
}

}  // namespace

Result<CheckedConnection> check_connection(
    const config::AppConfig& config, const std::string& route_id,
    const std::optional<std::vector<std::string>>& route_ids) {
  CheckedConnection out;
  // An absent list means the default alone, but a list that is present and empty fails the next
  // check.
  out.selections = route_ids.value_or(std::vector<std::string>{route_id});
  if (std::ranges::find(out.selections, route_id) == out.selections.end()) {
    return fail("Default model must be selected");
  }
  out.catalog = VANTREL_TRY(agent_catalog::build(config, out.selections));
  VANTREL_TRY_VOID(check_default(config, route_id));
  const auto models = VANTREL_TRY(candidates(config, route_id));
  const bool compatible = std::ranges::any_of(models, [&](const config::Model* m) {
    // This must come first: it rules out a null provider before the next line dereferences it.
    if (!usable(config, *m)) return false;
    return protocol::parse(config::effective_api_type(*m, *provider_of(config, *m))).has_value();
  });
  if (!compatible) return fail("No compatible enabled candidate for this route");
  return out;
}

}  // namespace vantrel::lib
