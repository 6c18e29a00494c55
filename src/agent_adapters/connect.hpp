#pragma once
// Connecting an adapter agent to the gateway and giving its files back.
//
// A connect renders the gateway's settings into all of the agent's files and
// writes them under the ownership journal, all or none. Beside the first
// file it keeps the adapter backup ("{stem}.vantrel-backup.json"): what the
// files held before the first connect, the originals every journal starts
// from, and the record an older version's connect left without journals.
//
// None of these functions takes a lock: callers hold the agent-configuration
// lock (ownership/config_lock.hpp) around them. They block on file I/O.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/agent_records.hpp"

namespace vantrel::agent_adapters {

// The adapter backup: one element per configuration path, the file's exact
// bytes before our first connect, or none when it did not exist. Written as
// {"original":[null,[97,10]]} (compact, no final newline).
struct Backup {
  std::vector<std::optional<std::string>> original;
};

std::string serialize_backup(const Backup& backup);
// "original" required, other keys ignored; an element that is neither null
// nor a list of numbers 0..255 makes the text invalid.
[[nodiscard]] Result<Backup> parse_backup(std::string_view text);

// The ports an older version may have written into a file, probed after the
// port of the current connect.
inline constexpr std::uint16_t kLegacyPorts[] = {9527, 9526, 9487};

// Connects `agent` to the gateway on `port`. With a catalog, `model` is the
// binding of the default entry and every entry is offered in the agent's
// files; without one, `model` is the model id the agent sends. FastClaw is
// handed to its database adapter (the catalog is not used). Fails with
// "Cursor CLI does not expose a documented custom model endpoint setting."
// for cursor, "Unsupported agent" for ids that cannot be connected, "Invalid
// backup" for an adapter backup whose list does not match the agent's files,
// or the reader's, renderer's, catalog step's or writer's error. A failure
// writes nothing (journals of an adoption excepted) and removes an adapter
// backup this call created.
[[nodiscard]] Result<void> connect_options(
    std::string_view agent, std::uint16_t port, std::string_view model, std::string_view protocol,
    const std::filesystem::path& home,
    const std::optional<std::vector<config::CatalogEntry>>& catalog);

// Brings files an older version configured (adapter backup, no journal)
// under the ownership journal for `port`, the backup's contents as the
// originals of the keys that version wrote.
[[nodiscard]] Result<void> adopt_legacy(std::string_view agent, const std::filesystem::path& home,
                                        std::uint16_t port);

// Whole-file replacement through the temporary sibling with the target's
// extension replaced by "vantrel-{uuid}.tmp"; mode 0600.
[[nodiscard]] Result<void> atomic(const std::filesystem::path& target, std::string_view bytes);

// Gives the agent's files back: through the journals' restore plans (the
// port recorded in the first file's journal), or, when the first file has no
// journal, from the adapter backup; then deletes the backup. Fails with
// "Unsupported agent", "No Vantrel backup exists", "Invalid backup", a
// refused plan or the system's error. FastClaw goes to its own adapter.
[[nodiscard]] Result<void> restore(std::string_view agent, const std::filesystem::path& home);

// Writes each present content to its path (atomic) and removes each path
// whose content is absent, up to the shorter list; not all-or-nothing.
[[nodiscard]] Result<void> apply(const std::vector<std::filesystem::path>& paths,
                                 const std::vector<std::optional<std::string>>& contents);

}  // namespace vantrel::agent_adapters
