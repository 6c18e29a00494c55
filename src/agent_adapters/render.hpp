#pragma once
// The new texts of an agent's configuration files, rendered from the
// gateway's connection settings. Pure: the caller reads the current texts
// and writes the results (under the ownership journal).
//
// JSON and YAML files are read into a value tree, a patch is merged in and
// the tree is written again (keys sorted; comments of the input are not
// kept); TOML files are edited in place (toml_agents.hpp).

#include <boost/json/value.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/agent_records.hpp"

namespace vantrel::agent_adapters {

// A JSON5 text as an object: a blank text is an empty object; "Invalid JSON
// configuration" (the reader's error beneath) or "Configuration must be an
// object".
[[nodiscard]] Result<boost::json::object> parse_json(std::string_view text);

// The same for YAML ("Invalid YAML configuration"). A text holding no
// document (only comments) is an empty object too.
[[nodiscard]] Result<boost::json::object> parse_yaml(std::string_view text);

// Deep merge: objects are merged key by key, anything else is replaced by
// the patch (arrays whole). Keys the patch does not name stay.
void merge(boost::json::value& target, boost::json::value patch);

// The texts of the agent's files after pointing it at the gateway on
// `port`, one per configuration path in the same order (gemini and omp:
// two; others: one). `agent` picks the renderer, `name` goes into the
// placeholder key and the agent header. `protocol` "messages" selects the
// Anthropic-style variant.
[[nodiscard]] Result<std::vector<std::string>> render_for_agent(
    std::string_view agent, std::string_view name, const std::vector<std::string>& texts,
    std::uint16_t port, std::string_view model, std::string_view protocol);

// The catalog step on rendered texts: every catalog entry offered in the
// agent's files, the entry bound to `selected` as the default, the models of
// an earlier catalog dropped. On failure the texts are unchanged.
[[nodiscard]] Result<void> apply_catalog(std::string_view agent, std::vector<std::string>& texts,
                                         std::span<const config::CatalogEntry> catalog,
                                         std::string_view selected);

}  // namespace vantrel::agent_adapters
