#pragma once
// What an agent connection is checked against before anything is locked or
// written: the selection the page sent, the catalog built from it and the
// default binding's own usability. Pure functions of a configuration copy.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/app_config.hpp"

namespace vantrel::lib {

struct CheckedConnection {
  // The bindings offered to the agent, in the page's order.
  std::vector<std::string> selections;
  // One entry per distinct binding.
  std::vector<config::CatalogEntry> catalog;
};

// Checks, in order: the selection list (`route_ids`, or `route_id` alone)
// holds `route_id` exactly ("Default model must be selected"); the catalog
// builds; the default binding names an enabled model with an enabled
// provider ("Model is unavailable") or an enabled, available route ("Route
// is unavailable" or the route check's message); one of its candidates is
// enabled, has an enabled provider and a known protocol ("No compatible
// enabled candidate for this route").
[[nodiscard]] Result<CheckedConnection> check_connection(
    const config::AppConfig& config, const std::string& route_id,
    const std::optional<std::vector<std::string>>& route_ids);

}  // namespace vantrel::lib
