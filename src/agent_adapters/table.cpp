/*
 * Opens or creates a sub-table; the key's kind is tested first, so ensure_table is not reached for
 * a plain value.
 */
#include "agent_adapters/table.hpp"

namespace vantrel::agent_adapters {

Result<ownership::TomlTable> table(ownership::TomlTable parent, std::string_view key) {
  using ownership::TomlKind;
  const TomlKind kind = parent.kind(key);
  if (kind == TomlKind::value || kind == TomlKind::array_of_tables)
    return failf("Invalid table: {}", key);
  return parent.ensure_table(key);
}

}  // namespace vantrel::agent_adapters
