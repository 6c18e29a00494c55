#pragma once
// Giving agents their own configuration back: one agent (the restore
// command), every agent of a gateway instance (the safe stop and the
// recovery watchdog), and the repair of stale model selections left in
// files no gateway owns. Blocking.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "config/agent_records.hpp"

namespace vantrel::agents {

// The built-in agents in the order they are restored and repaired.
inline constexpr std::string_view kRestoreOrder[] = {
    "codex", "claude", "grok", "kimi", "openclaw", "opencode", "hermes", "omp", "gemini"};

// Restores `agent`'s files under `home`: through their journals, or for
// Codex and Claude Code without one from the legacy backup. The caller
// holds the agent-configuration lock.
[[nodiscard]] Result<void> restore_at(std::string_view agent, const std::filesystem::path& home);

// The restore command's restore of one built-in agent: a legacy
// configuration of `port` is adopted first. The caller holds the lock.
[[nodiscard]] Result<void> restore_for_gateway(std::string_view agent, std::uint16_t port);

// Whether `agent`'s configuration belongs to the gateway on `port`: a file
// journaled by it or pointing at it. A custom agent's id (found in
// `custom_agents`) answers for its resolved injection file's journal.
// Never fails; reads files only, so it needs no lock.
bool owned_by(std::string_view agent, std::uint16_t port,
              std::span<const config::CustomAgent> custom_agents = {});

// Restores every agent file, custom injection and FastClaw database of the
// gateway on `port`, then repairs stale model selections. Checks every
// owned file first and refuses as a whole ("... gateway remains running",
// "{agent} has a legacy or conflicting gateway configuration. ...") before
// anything is restored. Takes the agent-configuration lock itself: the
// caller must not hold it.
[[nodiscard]] Result<void> restore_gateway_at(std::uint16_t port,
                                              const std::filesystem::path& home);

// Resets model selections that only the gateway understands in agent files
// no gateway owns and that configure no endpoint, keeping the old text in
// "{file}.vantrel-orphan-{uuid}.bak". An unowned file that cannot be read or
// parsed is skipped with one line on standard error. The caller holds the
// lock.
[[nodiscard]] Result<void> repair_orphan_models(const std::filesystem::path& home);

}  // namespace vantrel::agents
