#pragma once
// The models offered to an agent: its selections (route ids, or "model/"
// followed by a model id) turned into the catalog entries written into the
// agent's configuration and served by the gateway's model list.
//
// Pure functions of a configuration snapshot the caller has taken; no lock,
// any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/app_config.hpp"

namespace vantrel::agent_catalog {

using Entry = config::CatalogEntry;

// One entry per distinct selection, in the order given (a repeated selection
// keeps its first place). Fails with "Select at least one model or route",
// "Model is unavailable", "Route is unavailable", the route check's own
// message, or "Selected models have conflicting public IDs"; no partial list.
[[nodiscard]] Result<std::vector<Entry>> build(const config::AppConfig& config,
                                               const std::vector<std::string>& selections);

// The saved (agent id, binding) pairs to reconnect when the gateway starts:
// every selection whose agent was not disconnected by the user, sorted by
// agent id. The views point into `config`.
std::vector<std::pair<std::string_view, std::string_view>> reconnect_targets(
    const config::AppConfig& config);

// The model id an agent sends for an entry's public id: the same text.
std::string wire_id(std::string_view public_id);

}  // namespace vantrel::agent_catalog
