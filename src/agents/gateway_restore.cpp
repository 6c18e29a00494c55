#include <algorithm>
#include <cstdio>

#include "agent_adapters/paths.hpp"
#include "agents/legacy.hpp"
#include "agents/restore.hpp"
#include "common/crypto.hpp"
#include "custom_agents/custom_agents.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"
#include "ownership/atomic.hpp"
#include "ownership/codec.hpp"
#include "ownership/config_lock.hpp"
#include "ownership/file_io.hpp"
#include "ownership/gateway_refs.hpp"
#include "ownership/journal.hpp"
#include "ownership/restore_plan.hpp"
#include "ownership/revert.hpp"
#include "platform/paths.hpp"

namespace vantrel::agents {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

std::string remains_running(std::string_view agent) {
  return fmt::format("Cannot restore {}; gateway remains running", agent);
}

// A built-in agent whose files this port owns, with those files.
struct Owned {
  std::string_view agent;
  std::vector<fs::path> files;
};

// The built-in agents whose files this port owns, in restore order, once
// every owned file's plan has been accepted. Legacy configurations of this
// port are adopted on the way; nothing else changes.
Result<std::vector<Owned>> check_agents(std::uint16_t port, const fs::path& home) {
  std::vector<Owned> owned;
  for (std::string_view agent : kRestoreOrder) {
    const auto paths = VANTREL_TRY(prepare_legacy(agent, home, port));
    for (const fs::path& path : paths) {
      const auto owner = VANTREL_TRY(ownership::owner(path));
      if (owner == port) {
        VANTREL_TRY(with_context(ownership::prepare(path, port), remains_running(agent)));
        if (owned.empty() || owned.back().agent != agent) owned.push_back(Owned{agent, {}});
        owned.back().files.push_back(path);
      } else if (ownership::points_to(path, port)) {
        return failf(
            "{} has a legacy or conflicting gateway configuration. Reconnect it once to create a "
            "safe ownership "
            "record before stopping.",
            agent);
      }
    }
  }
  return owned;
}

// Whether every file of `agent` that this port owned was among the custom
// injections, and so is restored already. A custom agent connected to a
// built-in agent's file before such paths were refused leaves that state.
bool restored_as_injections(const Owned& agent, const std::vector<fs::path>& injections) {
  return std::all_of(agent.files.begin(), agent.files.end(), [&](const fs::path& file) {
    return std::any_of(injections.begin(), injections.end(), [&](const fs::path& injected) {
      return platform::same_path(file, injected);
    });
  });
}

Result<void> restore_all(std::uint16_t port, const fs::path& home) {
  const auto owned = VANTREL_TRY(check_agents(port, home));
  const auto injections = VANTREL_TRY(custom_agents::registered(home, port));
  for (const fs::path& path : injections) VANTREL_TRY(ownership::prepare(path, port));

  const auto fastclaw = agent_adapters::paths("fastclaw", home);
  if (!fastclaw.empty() && fastclaw_adapter::uses_port(fastclaw.front(), port)) {
    VANTREL_TRY_VOID(with_context(fastclaw_adapter::restore(fastclaw.front()),
                                  "Cannot restore FastClaw; gateway remains running"));
  }
  for (const fs::path& path : injections) VANTREL_TRY(ownership::restore(path, port));
  for (const Owned& agent : owned) {
    if (restored_as_injections(agent, injections)) continue;
    VANTREL_TRY_VOID(with_context(restore_at(agent.agent, home), remains_running(agent.agent)));
  }
  return repair_orphan_models(home);
}

std::vector<fs::path> repair_paths(std::string_view agent, const fs::path& home) {
  std::vector<fs::path> paths = config_paths(agent, home);
  if (agent == "codex") paths.resize(1);  // the catalog file selects nothing
  return paths;
}

struct Kept {
  fs::path path;
  std::string text;
  bj::value value;
};

// One line on standard error: a file we cannot read must not keep the
// gateway from stopping or the agents from reconnecting.
void report_skipped(std::string_view agent, const fs::path& path, const Error& error) {
  std::string reason = error.message();
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  std::fprintf(stderr, "Skipped the stale %.*s model selection check of %s: %s\n",
               static_cast<int>(agent.size()), agent.data(), path.c_str(), reason.c_str());
}

// The unowned files of `agent` that configure no endpoint; none when any
// file of the agent is owned or still configures one.
Result<std::vector<Kept>> repair_candidates(std::string_view agent, const fs::path& home) {
  std::vector<Kept> kept;
  for (const fs::path& path : repair_paths(agent, home)) {
    if (VANTREL_TRY(ownership::owner(path))) return std::vector<Kept>();
    auto text = ownership::detail::read_if_exists(path);
    if (!text) {
      report_skipped(agent, path, text.error());
      return std::vector<Kept>();
    }
    if (!*text) continue;
    auto value = ownership::parse(path, **text);
    if (!value) {
      report_skipped(agent, path, value.error());
      return std::vector<Kept>();
    }
    if (ownership::repair_orphan_models::has_endpoint(*value)) return std::vector<Kept>();
    kept.push_back(Kept{path, std::move(**text), std::move(*value)});
  }
  return kept;
}

Result<void> repair_agent(std::string_view agent, const fs::path& home) {
  for (const Kept& file : VANTREL_TRY(repair_candidates(agent, home))) {
    const auto reverted =
        ownership::revert_model_configuration(std::nullopt, bj::object(), file.value, {});
    const bj::value result = reverted ? *reverted : bj::value(bj::object());
    if (result == file.value) continue;
    fs::path orphan = file.path;
    orphan += fmt::format(".vantrel-orphan-{}.bak", crypto::uuid_v4());
    VANTREL_TRY_VOID(ownership::atomic(orphan, file.text));
    const std::string text = VANTREL_TRY(ownership::serialize(file.path, result, file.text));
    VANTREL_TRY_VOID(ownership::atomic(file.path, text));
  }
  return {};
}

}  // namespace

Result<void> repair_orphan_models(const fs::path& home) {
  for (std::string_view agent : kRestoreOrder) {
    VANTREL_TRY_VOID(with_context(repair_agent(agent, home),
                                  fmt::format("Repair stale {} model selection", agent)));
  }
  return {};
}

Result<void> restore_gateway_at(std::uint16_t port, const fs::path& home) {
  const auto lock = VANTREL_TRY(ownership::config_lock(home));
  return restore_all(port, home);
}

}  // namespace vantrel::agents
