/*
 * Keeps the copy of an agent's configuration from before the first edit and turns older
 * configurations into ownership journals. backup_once runs ahead of an edit, and inject_owned then
 * hands that backup to ownership::apply as the original. migrate_before_connect works out which
 * port an unjournaled file points at and lets prepare_legacy adopt it. Backup and journal are the
 * shared state: once a file has a journal, its existing backup is no longer replaced or discarded
 * here.
 */
#include "agents/legacy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "agent_adapters/connect.hpp"
#include "agent_adapters/paths.hpp"
#include "ownership/atomic.hpp"
#include "ownership/file_io.hpp"
#include "ownership/journal.hpp"
#include "platform/paths.hpp"

namespace vantrel::agents {

namespace fs = std::filesystem;

namespace {

// The members an older version wrote into each file, which an adoption
// takes from the legacy backup.
const std::vector<std::string> kClaudePointers = {"/env/ANTHROPIC_BASE_URL",
                                                  "/env/ANTHROPIC_AUTH_TOKEN",
                                                  "/env/ANTHROPIC_MODEL",
                                                  "/env/ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                                  "/env/ANTHROPIC_DEFAULT_SONNET_MODEL",
                                                  "/env/ANTHROPIC_DEFAULT_OPUS_MODEL"};
// Applied to config.toml alone: prepare_legacy adopts just the first codex path, not the model
// catalog.
const std::vector<std::string> kCodexPointers = {"/model", "/model_provider",
                                                 "/model_providers/vantrel"};

}  // namespace

fs::path legacy_backup_path(const fs::path& file) {
  fs::path backup = file;
  // Appends to the file name without a separator, so settings.json becomes
  // settings.json.vantrel.bak in the same directory.
  backup += ".vantrel.bak";
  return backup;
}

std::vector<fs::path> config_paths(std::string_view agent, const fs::path& home) {
  if (agent == "claude") return {home / ".claude" / "settings.json"};
  if (agent == "codex")
    return {home / ".codex" / "config.toml", home / ".codex" / "vantrel-models.json"};
  return agent_adapters::paths(agent, home);
}

Result<void> ensure_parent(const fs::path& file) {
  const fs::path parent = file.parent_path();
  // A bare file name has no parent to create, and an empty path is not a directory that could be
  // made.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("create {}", parent.string())));
  return {};
}

namespace {

// Whether a legacy backup that exists no longer stands for the file before
// our first edit. Only a file without a journal is compared: once a journal
// exists the backup is no longer the original, and an older version's
// configuration was adopted into one before this.
Result<bool> stale_backup(const fs::path& file, const fs::path& backup) {
  if (VANTREL_TRY(ownership::owner(file))) return false;
  const auto current = VANTREL_TRY(ownership::detail::read_if_exists(file));
  const std::string kept = VANTREL_TRY(ownership::detail::read_existing(backup));
  // A missing file compares as empty text, so it still matches the empty backup that backup_once
  // makes for an absent file.
  return kept != current.value_or("");
}

}  // namespace

Result<bool> backup_once(const fs::path& file) {
  const fs::path backup = legacy_backup_path(file);
  // The backup is compared only if it is there. A stale one falls through and is overwritten
  // below, as if none had existed.
  if (ownership::detail::metadata_readable(backup) && !VANTREL_TRY(stale_backup(file, backup))) {
    return false;
  }
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    // Only a file that is not there is backed up as absent: any other
    // failure to look at it must not turn into "there was no file", which
    // a restore would carry out by deleting it.
    if (errno != ENOENT && errno != ENOTDIR) {
      return fail(Error(std::error_code(errno, std::generic_category()).message())
                      .context(fmt::format("back up {}", file.string())));
    }
    VANTREL_TRY_VOID(with_context(ownership::atomic(backup, ""), "create empty Vantrel backup"));
    return true;
  }
  const std::string bytes = VANTREL_TRY(ownership::detail::read_existing(file));
  VANTREL_TRY_VOID(
      with_context(ownership::atomic(backup, bytes), fmt::format("back up {}", file.string())));
  return true;
}

void discard_unused_backup(const fs::path& file) {
  // Removal needs a lookup that succeeded and found no journal. If the lookup fails, the backup
  // stays, since the file may be journaled after all.
  auto owner = ownership::owner(file);
  if (owner && !*owner) (void)ownership::detail::remove_if_exists(legacy_backup_path(file));
}

// Needs backup_once to have run: without a readable backup the call fails before anything is
// applied. The lists passed to apply run in parallel, one entry for the one file.
Result<void> inject_owned(const fs::path& file, std::uint16_t port, std::string_view text) {
  const std::string backup =
      VANTREL_TRY(ownership::detail::read_existing(legacy_backup_path(file)));
  std::optional<std::string> original;
  if (!backup.empty()) original = backup;
  return ownership::apply({file}, port, {original}, {std::string(text)});
}

Result<void> migrate_before_connect(const fs::path& file, std::uint16_t port) {
  // Without a backup there is no original to rebuild, so the file is left to the connect as it is.
  if (!ownership::detail::metadata_readable(legacy_backup_path(file))) return {};
  if (VANTREL_TRY(ownership::owner(file))) return {};
  std::optional<std::uint16_t> pointed;
  if (ownership::points_to(file, port)) {
    pointed = port;
  } else {
    // The current port is tried first, then the older ones in order, and the first match wins.
    // With port 9600 and a file pointing at 9526, the adoption runs for 9526, the port the file
    // really holds.
    for (std::uint16_t legacy : kLegacyPorts) {
      if (ownership::points_to(file, legacy)) {
        pointed = legacy;
        break;
      }
    }
  }
  if (!pointed) return {};
  const fs::path home = platform::home_dir();
  // Whatever is not the codex config.toml counts as claude, so callers must pass one of those two
  // files. prepare_legacy builds its paths from home again and does not see this one.
  const std::string_view agent =
      platform::same_path(file, home / ".codex" / "config.toml") ? "codex" : "claude";
  VANTREL_TRY(prepare_legacy(agent, home, *pointed));
  return {};
}

Result<std::vector<fs::path>> prepare_legacy(std::string_view agent, const fs::path& home,
                                             std::uint16_t port) {
  std::vector<fs::path> paths = config_paths(agent, home);
  bool points = false;
  // One path pointing at the port is enough to go on; after the first hit the remaining paths are
  // not read.
  for (const fs::path& path : paths) points = points || ownership::points_to(path, port);
  if (!points) return paths;
  // A journal on a single path stops the adoption for the whole agent, so an original already
  // recorded is not replaced by one rebuilt from the backup.
  for (const fs::path& path : paths) {
    auto owner = ownership::owner(path);
    if (owner && *owner) return paths;
  }
  if (agent == "claude" || agent == "codex") {
    // The backup is read before adopt is called, so a missing one ends the call with the file and
    // its journal state unchanged.
    const std::string backup = VANTREL_TRY(
        with_context(ownership::detail::read_existing(legacy_backup_path(paths.front())),
                     "Legacy backup missing; reconnect agent before stopping"));
    VANTREL_TRY_VOID(ownership::adopt(paths.front(), port, backup,
                                      agent == "claude" ? kClaudePointers : kCodexPointers));
  } else {
    VANTREL_TRY_VOID(agent_adapters::adopt_legacy(agent, home, port));
  }
  return paths;
}

}  // namespace vantrel::agents
