#include "agents/restore.hpp"

#include <algorithm>

#include "agent_adapters/connect.hpp"
#include "agent_adapters/paths.hpp"
#include "agents/connect.hpp"
#include "agents/legacy.hpp"
#include "custom_agents/custom_agents.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"
#include "ownership/atomic.hpp"
#include "ownership/file_io.hpp"
#include "ownership/journal.hpp"
#include "ownership/restore_plan.hpp"
#include "platform/paths.hpp"

namespace vantrel::agents {

namespace fs = std::filesystem;

namespace {

// Puts back what the legacy backup holds: its bytes, or no file at all for
// an empty backup (made when there was no file to copy).
Result<void> restore_from_legacy_backup(std::string_view agent, const fs::path& file) {
  const fs::path backup = legacy_backup_path(file);
  const auto bytes = VANTREL_TRY(ownership::detail::read_if_exists(backup));
  if (!bytes) return failf("No Vantrel backup exists for {}", agent);
  const auto context = fmt::format("restore {}", file.string());
  if (bytes->empty()) {
    VANTREL_TRY_VOID(with_context(ownership::detail::remove_if_exists(file), context));
  } else {
    VANTREL_TRY_VOID(with_context(ownership::atomic(file, *bytes), context));
  }
  return with_context(ownership::detail::remove_if_exists(backup), "remove used Vantrel backup");
}

// Codex's catalog file holds nothing but what we wrote, so a catalog file
// that did not exist before goes whatever it holds now. Comparing it with
// the journal would keep an older catalog of ours that a connect killed
// between the journal and the file left behind.
Result<void> restore_catalog_file(const fs::path& file, std::uint16_t port) {
  const auto journal = VANTREL_TRY(ownership::read_journal(file));
  if (journal && !journal->original) {
    VANTREL_TRY_VOID(ownership::detail::remove_if_exists(file));
    return with_context(ownership::detail::remove_if_exists(ownership::journal_path(file)),
                        "Remove restored ownership record");
  }
  VANTREL_TRY(ownership::restore(file, port));
  return {};
}

}  // namespace

Result<void> restore_at(std::string_view agent, const fs::path& home) {
  if (agent != "claude" && agent != "codex") return agent_adapters::restore(agent, home);
  const std::vector<fs::path> paths = config_paths(agent, home);
  const fs::path& file = paths.front();
  const auto owner = VANTREL_TRY(ownership::owner(file));
  if (!owner) return restore_from_legacy_backup(agent, file);

  if (agent == "codex" && ownership::owns(paths[1], *owner)) {
    // Both plans first: a refusal of either must leave both files as they are.
    VANTREL_TRY(ownership::prepare(file, *owner));
    VANTREL_TRY(ownership::prepare(paths[1], *owner));
    VANTREL_TRY_VOID(restore_catalog_file(paths[1], *owner));
  }
  VANTREL_TRY(ownership::restore(file, *owner));
  return ownership::detail::remove_if_exists(legacy_backup_path(file));
}

Result<void> restore_for_gateway(std::string_view agent, std::uint16_t port) {
  const fs::path home = platform::home_dir();
  if (home.empty()) return fail(std::string(kNoHome));
  if (agent != "fastclaw") VANTREL_TRY(prepare_legacy(agent, home, port));
  return restore_at(agent, home);
}

bool owned_by(std::string_view agent, std::uint16_t port,
              std::span<const config::CustomAgent> custom_agents) {
  const fs::path home = platform::home_dir();
  auto custom = std::find_if(custom_agents.begin(), custom_agents.end(),
                             [&](const config::CustomAgent& c) { return c.id == agent; });
  if (custom != custom_agents.end()) {
    if (!custom->injection) return false;
    auto path = custom_agents::resolve(*custom->injection, home);
    return path && ownership::owns(*path, port);
  }
  if (agent == "fastclaw") {
    const auto paths = agent_adapters::paths(agent, home);
    return !paths.empty() && fastclaw_adapter::uses_port(paths.front(), port);
  }
  std::vector<fs::path> paths = config_paths(agent, home);
  if (agent == "codex") paths.resize(1);
  return std::any_of(paths.begin(), paths.end(), [&](const fs::path& path) {
    auto owner = ownership::owner(path);
    return (owner && *owner == port) || ownership::points_to(path, port);
  });
}

}  // namespace vantrel::agents
