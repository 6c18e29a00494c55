/*
 * Carries an edited provider or route into the given configuration. The id checks come before any
 * change to `config`, then references to the old id are moved, and the record is stored last. The
 * old id is `previous_id` when given and the record's own id otherwise, so plain saves and renames
 * share one path.
 */
#include "lib/edit_rules.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "config/text.hpp"
#include "router/validate_rule.hpp"

namespace vantrel::lib {

namespace {

constexpr std::uint64_t kTestModelContextWindow = 1'000'000;

config::Model test_model_for(const config::Provider& provider, std::string_view upstream_id) {
  config::Model m;
  m.id = crypto::uuid_v4();
  m.provider_id = provider.id;
  m.model_id = std::string(upstream_id);
  m.name = std::string(upstream_id);
  m.api_type = provider.api_type;
  m.tier = config::ModelTier::Balanced;
  m.enabled = true;
  m.supports_tools = true;
  m.supports_vision = false;
  m.supports_reasoning = false;
  m.context_window = kTestModelContextWindow;
  m.input_cost_per_million = 0;
  m.output_cost_per_million = 0;
  m.cache_cost_per_million = 0;
  // Present and false: the zero prices are not known prices.
  m.input_price_known = false;
  m.output_price_known = false;
  m.cache_price_known = false;
  return m;
}

// Replaces the element whose id is `old_id` in place, or appends `value`.
template <typename T>
void replace_or_append(std::vector<T>& items, std::string_view old_id, T value) {
  auto it = std::ranges::find_if(items, [&](const T& item) { return item.id == old_id; });
  if (it != items.end())
    *it = std::move(value);
  else
    items.push_back(std::move(value));
}

}  // namespace

Result<void> apply_provider_edit(config::AppConfig& config, const config::Provider& provider,
                                 const std::optional<std::string>& previous_id, bool creating,
                                 bool add_test_model) {
  // Without a previous id the old and new ids are equal, so the move below changes nothing and
  // only `creating` can trigger the duplicate check.
  const std::string old_id = previous_id.value_or(provider.id);
  if (previous_id && !config.find_provider(*previous_id)) return fail("Provider no longer exists");
  // Renaming "a" to "b" fails when "b" exists; saving "a" as "a" skips the check, which would
  // otherwise find the provider being edited.
  if ((creating || old_id != provider.id) && config.find_provider(provider.id)) {
    return fail("Provider ID already exists");
  }

  for (config::Model& m : config.models) {
    if (m.provider_id == old_id) m.provider_id = provider.id;
  }

  const std::string_view test_model = config::trim(provider.test_model);
  if (add_test_model && !test_model.empty()) {
    // Must follow the move above: a model that came over from the old id then counts as served and
    // is not added twice.
    const bool served = std::ranges::any_of(config.models, [&](const config::Model& m) {
      return m.provider_id == provider.id && m.model_id == test_model;
    });
    if (!served) config.models.push_back(test_model_for(provider, test_model));
  }

  // The list still holds the provider under its old id, so a renamed one is found and keeps its
  // position.
  replace_or_append(config.providers, old_id, provider);
  return {};
}

Result<void> apply_route_edit(config::AppConfig& config, config::RouteRule route,
                              const std::optional<std::string>& previous_id, bool creating) {
  std::erase_if(route.model_ids, [&](const std::string& id) { return !config.find_model(id); });
  // Runs after the candidates are filtered, because settings survive only for candidates still
  // listed: if "b" was dropped above, its settings go too.
  std::erase_if(route.model_settings, [&](const auto& entry) {
    return std::ranges::find(route.model_ids, entry.first) == route.model_ids.end();
  });
  // The rule is checked in its filtered form, the one that will be stored.
  VANTREL_TRY_VOID(router::validate_rule(config, route));

  const std::string old_id = previous_id.value_or(route.id);
  if (previous_id && !config.find_route(*previous_id)) return fail("Route no longer exists");
  if ((creating || old_id != route.id) && config.find_route(route.id)) {
    return fail("Route ID already exists");
  }

  for (auto& [agent, binding] : config.agent_selections) {
    if (binding == old_id) binding = route.id;
  }
  for (auto& [agent, entries] : config.agent_catalogs) {
    for (config::CatalogEntry& entry : entries) {
      if (entry.binding == old_id) entry.binding = route.id;
    }
  }

  replace_or_append(config.routes, old_id, std::move(route));
  return {};
}

}  // namespace vantrel::lib
