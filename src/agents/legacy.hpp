#pragma once
// Legacy backups and owned writes of the Codex and Claude Code files.
//
// Before our first edit of such a file we keep its bytes in the legacy
// backup "{file}.vantrel.bak" (empty when there was no file). A file that
// points at a gateway without an ownership journal was configured by an
// older version: before it is touched again it gets a journal whose
// original is rebuilt from the legacy backup at exactly the members the
// gateway sets.
//
// Everything here runs under the agent-configuration lock held by the
// caller and blocks on file I/O.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vantrel::agents {

// Other ports an older configuration may point at, after the current one.
inline constexpr std::uint16_t kLegacyPorts[] = {9527, 9526, 9487};

// "{file}.vantrel.bak".
std::filesystem::path legacy_backup_path(const std::filesystem::path& file);

// The agent's configuration files under `home`, first the one whose journal
// or legacy backup decides how it is restored: claude its settings file,
// codex config.toml then its catalog file, others their adapter paths.
std::vector<std::filesystem::path> config_paths(std::string_view agent,
                                                const std::filesystem::path& home);

// Creates the file's parent directory and its missing ancestors.
[[nodiscard]] Result<void> ensure_parent(const std::filesystem::path& file);

// Makes the legacy backup of `file`: the file's bytes, or an empty backup
// when the file does not exist. An existing backup is kept while it can
// still stand for the file before our first edit: the file is journaled, or
// it holds the backup's bytes. A backup beside a file without a journal that
// differs from it was left by a connect that was refused or killed before
// its first write, and the user has changed the file since: it is replaced.
// Returns whether this call wrote the backup.
[[nodiscard]] Result<bool> backup_once(const std::filesystem::path& file);

// Removes the legacy backup of `file` unless the file has a journal; a
// failure leaves the backup in place (the next connect checks it again).
void discard_unused_backup(const std::filesystem::path& file);

// A connector's read, edit and owned write of `file` after its legacy
// backup. When `write` fails and the file is still not ours, a backup made
// by this call goes again: an attempt that edited nothing leaves nothing
// that a later connect could take for the original. A backup made earlier
// is never removed here.
template <class Write>
[[nodiscard]] Result<void> with_legacy_backup(const std::filesystem::path& file, Write&& write) {
  const auto made = backup_once(file);
  if (!made) return fail(made.error());
  Result<void> written = std::forward<Write>(write)();
  if (!written && *made) discard_unused_backup(file);
  return written;
}

// Writes `text` to `file` under its journal for `port`, the legacy backup
// as the original (empty: no original).
[[nodiscard]] Result<void> inject_owned(const std::filesystem::path& file, std::uint16_t port,
                                        std::string_view text);

// Before a connect: adopts a legacy configuration of a Codex or Claude Code
// file (for the port it points at) into a journal.
[[nodiscard]] Result<void> migrate_before_connect(const std::filesystem::path& file,
                                                  std::uint16_t port);

// Converts a legacy configuration of `agent` that points at `port` into
// journals; returns the agent's configuration paths.
[[nodiscard]] Result<std::vector<std::filesystem::path>> prepare_legacy(
    std::string_view agent, const std::filesystem::path& home, std::uint16_t port);

}  // namespace vantrel::agents
