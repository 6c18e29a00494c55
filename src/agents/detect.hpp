#pragma once
// The agents the dashboard lists: the ten built-in agents in their fixed
// order, then the user's custom agents, each with what was found of it on
// this machine.
//
// Detection only reads (agent files, the file system, the cached search
// path) and never fails: what cannot be read is left out of the row. It
// blocks on file reads, and its first executable search runs the one-time
// login-shell probe (user_path.hpp), so it runs on blocking workers or in
// tasks that may hold a worker, never on the thread that serves the page.
// It takes no lock: agent files are only ever replaced whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"
#include "config/agent_records.hpp"

namespace vantrel::config {
struct AppConfig;
}  // namespace vantrel::config

namespace vantrel::agents {

// One row of the agent list; written with every key, in this order.
struct AgentStatus {
  std::vector<std::string> args;               // a custom agent's launch arguments
  std::optional<config::Injection> injection;  // a custom agent's injection
  std::optional<std::string> icon;             // a custom agent's icon (data URL)
  std::string id;
  std::string name;
  bool installed = false;
  // This gateway instance owns the agent's configuration; decided by
  // `detected_agents_with_selection` only.
  bool connected = false;
  // The configuration files for display ("~/" for the home directory),
  // joined with ", ".
  std::string config_path;
  std::string detail;
  // The route id or "model/{id}" binding, or the model id the agent's file names.
  std::optional<std::string> route_id;
  std::string command;                         // the executable name or the custom command
  std::optional<std::string> executable_path;  // absolute, as found on the search path
  bool custom = false;
  bool can_connect = false;
  std::optional<std::string> connection_note;  // why it cannot be connected (cursor only)

  bool operator==(const AgentStatus&) const = default;
};

void write_value(json::Out& out, const AgentStatus& value);
// The compact JSON text of one row.
std::string to_json(const AgentStatus& value);

// Cursor's `detail` and `connection_note`.
inline constexpr std::string_view kCursorNote =
    "Cursor CLI does not expose a documented custom model endpoint setting.";

// The built-in rows in order, then one per custom agent in `custom_agents`'
// order. `connected` is left false.
std::vector<AgentStatus> detect(const std::vector<config::CustomAgent>& custom_agents);

// A row from the adapter tables (paths, the binding read back) and the
// executable search: `installed` when the executable is found.
AgentStatus detect_executable(std::string_view id, std::string_view name,
                              std::string_view executable, bool custom);

// The agent's configuration files under the user's home directory: one each
// for codex and claude, the adapter's paths for the others, none for an id
// no adapter knows.
std::vector<std::filesystem::path> configuration_paths(std::string_view id);

inline constexpr std::string_view kPathManagedElsewhere =
    "Configuration path is already managed by another agent";

// Whether `path` (a resolved custom configuration path) is a file that a
// built-in agent may use under the user's home directory: any of its
// configuration files, whichever of its alternatives exist now (Kimi's and
// OpenCode's depend on that), and Codex's catalog file. Each is compared in
// canonical form when it can be made so, unchanged otherwise.
bool built_in_file(const std::filesystem::path& path);

// `path` with the user's home directory written as "~/" (the home itself:
// "~/"); any other path as it is. Invalid UTF-8 is shown with U+FFFD.
std::string display_home(const std::filesystem::path& path);

// `detect` for the configuration's custom agents, with `connected` decided
// against the gateway on the configuration's port, and `route_id` mapped
// from a public model id to the binding of the agent's catalog (or, when the
// agent's files name none, its saved selection).
std::vector<AgentStatus> detected_agents_with_selection(const config::AppConfig& config);

// The configuration file the open-configuration command shows for agent
// `id` at `index`: a custom agent's resolved injection path, otherwise the
// agent's `configuration_paths`. Errors, in the order checked: "Unknown
// agent" (no detected row), the injection's resolve error, "Configuration
// file is unavailable" (index past the end), "Configuration file does not
// exist yet" (not an existing regular file). Blocking (runs detection).
[[nodiscard]] Result<std::filesystem::path> configuration_file(
    std::string_view id, std::size_t index, const std::vector<config::CustomAgent>& custom_agents);

inline constexpr std::string_view kUnknownAgent = "Unknown agent";
inline constexpr std::string_view kConfigurationFileUnavailable =
    "Configuration file is unavailable";
inline constexpr std::string_view kConfigurationFileMissing =
    "Configuration file does not exist yet";

// Shows a configuration file to the user: a ".db" file selected in the file
// manager; any other in the default text editor. Errors: "Could not open
// configuration file" when the opener reports failure, otherwise the
// system's or the file manager call's message. Blocking.
[[nodiscard]] Result<void> open_config_file(const std::filesystem::path& path);

inline constexpr std::string_view kCouldNotOpenConfigurationFile =
    "Could not open configuration file";

}  // namespace vantrel::agents
