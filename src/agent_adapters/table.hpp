#pragma once
// The TOML table accessor the renderers share.

#include <string_view>

#include "common/error.hpp"
#include "ownership/toml_document.hpp"

namespace vantrel::agent_adapters {

// The table under `key` in `parent`: a table or inline table already there
// (keys then set in an inline table stay inline), or a new empty table
// added when the key is missing (a section under its own header; a member
// "key = {}" inside an inline parent). Any other value there fails with
// "Invalid table: {key}".
Result<ownership::TomlTable> table(ownership::TomlTable parent, std::string_view key);

}  // namespace vantrel::agent_adapters
