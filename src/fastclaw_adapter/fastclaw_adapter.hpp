#pragma once
// FastClaw keeps its configuration in an SQLite database rather than a file.
// Connecting it to the gateway writes two of its rows (the provider
// "vantrel" and the setting "agents.defaults"); what they held before goes
// into two tables of ours in the same database, so that a restore can put
// the rows back while keeping the user's own later edits of them.
//
// Every operation that takes a path opens a connection of its own and closes
// it before returning; nothing is kept between calls, so calls may run on
// any thread. The database is never created: a missing file is an error of
// `connect` and `restore` and a negative answer of `binding` and
// `uses_port`. Each change is one deferred transaction that leaves the
// database as it was when any step fails. The calls block (file I/O and,
// for `connect`, up to 5 seconds waiting for FastClaw's own lock): run them
// on a blocking worker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::config::db {
class Connection;
}

namespace vantrel::fastclaw_adapter {

// The two layouts of FastClaw's `configs` table. We touch only the global
// rows of a layout.
enum class Layout {
  // Rows scoped by `scope`/`scope_id`: global rows are ("system", "").
  Scope,
  // Rows scoped by `user_id`/`agent_id`: global rows have both empty.
  UserAgent,
};

// The SQL condition that selects a layout's global rows (a constant).
std::string_view row_filter(Layout layout);

// Probes the columns of `configs` on the caller's connection. Fails with
// "Unsupported FastClaw database schema" when the table has neither a
// `scope` column nor both `user_id` and `agent_id` (or does not exist).
[[nodiscard]] Result<Layout> scope(config::db::Connection& connection);

// Points FastClaw's provider row "vantrel" at the gateway on `port` and
// makes "vantrel/{model_id}" its default model. `protocol` "messages"
// selects the Anthropic messages API (no "/v1" suffix); anything else the
// OpenAI chat API. The first connect backs up both rows; a reconnection
// folds the user's edits since into the backup. Errors are the database's,
// the JSON reader's, "Unsupported FastClaw database schema" or "Invalid
// FastClaw configuration".
[[nodiscard]] Result<void> connect(const std::filesystem::path& database, std::uint16_t port,
                                   std::string_view model_id, std::string_view protocol);

// The model id FastClaw is bound to through a gateway (its enabled default
// model "vantrel/{id}" with an enabled "vantrel" provider on 127.0.0.1);
// none on any failure.
std::optional<std::string> binding(const std::filesystem::path& database);

// Whether FastClaw's "vantrel" provider row (enabled or not) points at
// 127.0.0.1 with the explicit port `port`; false on any failure.
bool uses_port(const std::filesystem::path& database, std::uint16_t port);

// Puts both rows back as they would be without us, keeping the user's later
// edits, and empties our two tables. Fails with "No Vantrel backup exists"
// when there is nothing to restore, and with "FastClaw gateway endpoint
// could not be restored" (changing nothing) when the restored provider
// would still point at the gateway.
[[nodiscard]] Result<void> restore(const std::filesystem::path& database);

}  // namespace vantrel::fastclaw_adapter
