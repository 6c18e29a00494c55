#pragma once
// The adapter agents: which of them can be connected, where each keeps its
// configuration files, and how environment variables move those files.
// Everything that touches an adapter agent's files takes them from `paths`,
// so connect, restore, binding read-back and detection always agree.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::agent_adapters {

// True for exactly omp, grok, kimi, hermes, gemini, openclaw, opencode and
// fastclaw ("cursor" has a path but cannot be connected).
bool supported(std::string_view agent);

// The agent's configuration files under `home`, in their fixed order (the
// first anchors the adapter backup and the ownership check); empty for an
// unknown id. Environment overrides apply only when `home` is the running
// user's own home directory. Tests the existence of files for kimi and
// opencode; creates nothing.
std::vector<std::filesystem::path> paths(std::string_view agent, const std::filesystem::path& home);

// Every path `paths` may give for the agent under `home`, whichever files
// exist now: both of Kimi's files, both of OpenCode's (unless its file
// variable names one); for every other agent its `paths`.
std::vector<std::filesystem::path> possible_paths(std::string_view agent,
                                                  const std::filesystem::path& home);

// The raw value of the environment variable `name` (the empty value
// included) when `home` is, component by component, the running user's home
// directory; otherwise none.
std::optional<std::string> config_override(const char* name, const std::filesystem::path& home);

// The whole file; none when it does not exist; any other failure as the
// system's error with no context.
[[nodiscard]] Result<std::optional<std::string>> read_optional(const std::filesystem::path& path);

// The adapter backup beside the agent's first file: its extension replaced
// by "vantrel-backup.json" (appended when it has none).
std::filesystem::path backup_path(const std::filesystem::path& first);

}  // namespace vantrel::agent_adapters
