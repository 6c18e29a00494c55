#pragma once
// The edit of Codex's `config.toml` that points Codex at the gateway: the
// provider `model_providers.vantrel` speaking the responses protocol, the
// default model and the catalog file. A pure function from the file's text
// to its new text; everything else in the file is kept as written.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/agent_records.hpp"

namespace vantrel::agent_adapters {

// `text` is the current file (empty when there is none; blank text is an
// empty document). `binding` selects the default entry of `catalog`;
// `catalog_path` is the model-catalog file Codex is to read.
Result<std::string> edit_codex_config(std::string_view text, std::uint16_t port,
                                      std::string_view binding,
                                      std::span<const config::CatalogEntry> catalog,
                                      const std::filesystem::path& catalog_path);

}  // namespace vantrel::agent_adapters
