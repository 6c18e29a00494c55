/*
 * Rebuilds saved agent connections from the current configuration and writes them to the agents'
 * files. The lock is taken before the repair and held until return, as both the repair and the
 * injections edit those files. Each reconnect works from one configuration snapshot but saves
 * through the store. A missing home, lock failure or repair error ends the run before any
 * reconnect.
 */
#include "agents/reconnect.hpp"

#include <fmt/ranges.h>

#include <algorithm>

#include "agent_catalog/agent_catalog.hpp"
#include "agents/connect.hpp"
#include "agents/restore.hpp"
#include "ownership/config_lock.hpp"
#include "platform/paths.hpp"

namespace vantrel::agents {

namespace {

// Reconnects one saved selection: the saved catalog's bindings (or the
// saved binding alone) built anew from the current configuration.
Result<void> reconnect_one(config::ConfigStore& store, const config::AppConfig& config,
                           std::string_view agent, std::string_view binding) {
  std::vector<std::string> selections;
  if (auto saved = config.agent_catalogs.find(std::string(agent));
      saved != config.agent_catalogs.end() && !saved->second.empty()) {
    for (const Entry& entry : saved->second) selections.push_back(entry.binding);
  } else {
    selections.emplace_back(binding);
  }
  // The default must be one of the catalog's models: saved entries a and b with binding c fail
  // here, before any file is written.
  if (std::find(selections.begin(), selections.end(), binding) == selections.end()) {
    return fail(std::string(kDefaultModelRequired));
  }
  auto catalog = VANTREL_TRY(agent_catalog::build(config, selections));
  VANTREL_TRY_VOID(inject_agent(config.custom_agents, agent, config.port, binding, catalog));
  // Saved only after the injection succeeded, so a failed one leaves the stored catalog as it was.
  return store.update([&](config::AppConfig& doc) {
    doc.agent_auto_connect[std::string(agent)] = true;
    doc.agent_catalogs[std::string(agent)] = catalog;
  });
}

}  // namespace

Result<void> reconnect_saved_agents(config::ConfigStore& store) {
  const std::filesystem::path home = platform::home_dir();
  if (home.empty()) return fail(std::string(kNoHome));
  const auto lock = VANTREL_TRY(ownership::config_lock(home));
  VANTREL_TRY_VOID(repair_orphan_models(home));

  const config::AppConfig config = store.read();
  std::vector<std::string> failures;
  for (const auto& [agent, binding] : agent_catalog::reconnect_targets(config)) {
    if (auto done = reconnect_one(store, config, agent, binding); !done) {
      failures.push_back(fmt::format("{}: {}", agent, done.error().message()));
    }
  }
  if (failures.empty()) return {};
  return failf("Could not reconnect agents:\n{}", fmt::join(failures, "\n"));
}

}  // namespace vantrel::agents
