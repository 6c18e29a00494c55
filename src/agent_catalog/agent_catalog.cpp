/*
 * Turns an agent's saved selections into catalog entries, checking each against the configuration
 * snapshot. build drops repeats, resolves a selection through entry_for and then compares public
 * ids, so the first problem ends the whole build. reconnect_targets reads the saved selections
 * without checking that they still resolve.
 */
#include "agent_catalog/agent_catalog.hpp"

#include <algorithm>

#include "router/validate_rule.hpp"

namespace vantrel::agent_catalog {

namespace {

constexpr std::string_view kModelPrefix = "model/";

// Resolves one selection: "model/abc" looks for the model with id "abc", any other text is taken
// as a route id.
Result<Entry> entry_for(const config::AppConfig& config, const std::string& selection) {
  if (selection.starts_with(kModelPrefix)) {
    std::string_view id = std::string_view(selection).substr(kModelPrefix.size());
    for (const auto& model : config.models) {
      // A disabled model, or one whose provider is missing or disabled, is passed over, and the
      // search goes on to the end of the list before it fails.
      if (model.id != id || !model.enabled) continue;
      const config::Provider* provider = config.find_provider(model.provider_id);
      if (!provider || !provider->enabled) continue;
      return Entry{selection, model.provider_id + "/" + model.model_id, model.name};
    }
    return fail("Model is unavailable");
  }
  auto route =
      std::find_if(config.routes.begin(), config.routes.end(),
                   [&](const config::RouteRule& r) { return r.id == selection && r.enabled; });
  if (route == config.routes.end()) return fail("Route is unavailable");
  // An enabled route must also pass the router's check; its error goes to the caller unchanged.
  if (auto checked = router::validate_available_rule(config, *route); !checked) {
    return fail(std::move(checked).error());
  }
  return Entry{selection, "vantrel/" + route->id, route->name};
}

}  // namespace

Result<std::vector<Entry>> build(const config::AppConfig& config,
                                 const std::vector<std::string>& selections) {
  if (selections.empty()) return fail("Select at least one model or route");
  std::vector<Entry> entries;
  for (const auto& selection : selections) {
    // Compared by binding before resolving, so a repeat costs no lookup and is not mistaken for an
    // id conflict below.
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const Entry& e) { return e.binding == selection; })) {
      continue;
    }
    Entry entry = VANTREL_TRY(entry_for(config, selection));
    // Different bindings can share a public id: "model/a" and "model/b" with provider "p" and
    // model_id "m" both give "p/m".
    if (std::any_of(entries.begin(), entries.end(),
                    [&](const Entry& e) { return e.id == entry.id; })) {
      return fail("Selected models have conflicting public IDs");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::pair<std::string_view, std::string_view>> reconnect_targets(
    const config::AppConfig& config) {
  std::vector<std::pair<std::string_view, std::string_view>> targets;
  for (const auto& [agent, binding] : config.agent_selections) {
    auto flag = config.agent_auto_connect.find(agent);
    // Only a stored false excludes an agent; one with no flag is still reconnected.
    if (flag != config.agent_auto_connect.end() && !flag->second) continue;
    targets.emplace_back(agent, binding);
  }
  // std::map keeps its keys in byte order already; sorting states the
  // contract rather than relying on the container.
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::string wire_id(std::string_view public_id) {
  return std::string(public_id);
}

}  // namespace vantrel::agent_catalog
