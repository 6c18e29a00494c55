#pragma once
// Connecting agents to the gateway: the one entry point `inject_agent`, which
// hands an agent to the connector that knows its files (a custom agent's
// injection, Codex, Claude Code or an adapter agent), and the Codex and
// Claude Code connectors themselves.
//
// Every connector writes all of an agent's files or none, each under its
// ownership journal. None of these functions takes a lock: the caller holds
// the agent-configuration lock (ownership/config_lock.hpp) around the call,
// and since that lock is not re-entrant nothing here asks for it again.
// They block on file I/O.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/agent_records.hpp"

namespace vantrel::agents {

using Entry = config::CatalogEntry;

inline constexpr std::string_view kDefaultModelRequired = "Default model must be selected";
inline constexpr std::string_view kNoHome = "Cannot locate home directory";

// Connects `agent` to the gateway on `port` with its catalog; `binding`
// names the default entry. `custom_agents` are the configuration's custom
// agents: an id among them goes to its injection ("Custom agent requires
// manual configuration" without one). Fails with "Default model must be
// selected" when no entry has the binding, "Cannot locate home directory",
// or the connector's error.
[[nodiscard]] Result<void> inject_agent(std::span<const config::CustomAgent> custom_agents,
                                        std::string_view agent, std::uint16_t port,
                                        std::string_view binding, std::span<const Entry> catalog);

// Connects `agent` to the single model `model` (a public id) over
// `protocol`, through the adapter connect (FastClaw included).
[[nodiscard]] Result<void> connect(std::string_view agent, std::uint16_t port,
                                   std::string_view model, std::string_view protocol);

// Codex: edits "{home}/.codex/config.toml" in place (comments and every key
// it does not set kept) and writes the catalog "{home}/.codex/vantrel-models.json".
[[nodiscard]] Result<void> connect_codex_catalog(std::uint16_t port, std::string_view binding,
                                                 std::span<const Entry> catalog,
                                                 const std::filesystem::path& home);

// The text of Codex's catalog file for `catalog`.
std::string codex_catalog_text(std::span<const Entry> catalog);

// Claude Code: sets the gateway's members in the settings file at
// `settings` (strict JSON), keeping the user's other members.
[[nodiscard]] Result<void> connect_claude_catalog_at(std::uint16_t port, std::string_view binding,
                                                     std::span<const Entry> catalog,
                                                     const std::filesystem::path& settings);

// Checks a custom agent before it is saved or tested: a name and an
// executable, an id beginning "custom-", an injection that resolves.
[[nodiscard]] Result<void> validate_custom(const config::CustomAgent& agent);

}  // namespace vantrel::agents
