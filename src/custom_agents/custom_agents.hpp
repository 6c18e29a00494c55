#pragma once
// Agents the user registers, and the configuration file an injection lets us
// rewrite for them: where that file is (resolve), which family's format it
// has (infer), writing it under the ownership journal (connect), undoing
// that (restore), and the per-port registry of every file we ever injected,
// which the gateway-wide restore visits when the gateway stops.
//
// The records themselves (`CustomAgent`, `Injection`) are configuration
// records (config/agent_records.hpp); they read from objects and from
// arrays of their field values.
//
// `connect` and `restore` run under the agent-configuration lock held by
// their caller (ownership/config_lock.hpp) and take no lock themselves;
// `resolve`, `infer` and `registered` only read the file system. All block
// on file I/O.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/agent_records.hpp"

namespace vantrel::custom_agents {

using config::CustomAgent;
using config::Injection;

// The messages of a refused injection path.
inline constexpr std::string_view kUseAbsolutePath =
    "Use an absolute configuration path or ~/ path";
inline constexpr std::string_view kExtensionMismatch =
    "Configuration extension must match the selected template";
inline constexpr std::string_view kUnsupportedApi = "Unsupported API for the selected template";
inline constexpr std::string_view kReservedPath = "Configuration path is reserved for Vantrel";

// The injection's configuration file as an absolute path (the injection's
// resolve): the trimmed `path` with a leading "~/" expanded against `home`
// (the empty path when the home directory is unknown, which makes "~/"
// paths fail). Checks, in order: absolute, no ".." component, no NUL;
// the template knows the file's extension; the template accepts the api;
// the path is neither inside "{home}/.vantrel" nor named like one of our
// own side files (journals, backups, temporary files). An existing file is
// returned in canonical form (links resolved), so every name of one file
// gives the same path; a missing file gives the expanded path. Reads the
// file system only.
[[nodiscard]] Result<std::filesystem::path> resolve(const Injection& injection,
                                                    const std::filesystem::path& home);

// The injection to save for a custom agent run as `command`, with the
// configuration path text `config_path` (possibly empty): none when neither
// the executable's name nor the file's name names a known family; an error
// when the inferred injection does not resolve. The api is always
// "chat_completions"; the path keeps the user's (or the default's "~/")
// form.
[[nodiscard]] Result<std::optional<Injection>> infer(std::string_view command,
                                                     std::string_view config_path,
                                                     const std::filesystem::path& home);

// Points the injection's file at the gateway on `port`, offering `model`
// (a public model id), with `agent_id` as the local key's and the agent
// header's name; the file and its journal are written together. The path is
// listed in the port's registry first. Fails with "Configuration is owned by
// another gateway instance" for a file journaled by another port.
[[nodiscard]] Result<void> connect(const Injection& injection, const std::filesystem::path& home,
                                   std::uint16_t port, std::string_view model,
                                   std::string_view agent_id);

// Gives the injection's file back through its journal's restore plan (a file
// not owned by `port` is left alone). The registry is not changed.
[[nodiscard]] Result<void> restore(const Injection& injection, const std::filesystem::path& home,
                                   std::uint16_t port);

// "{home}/.vantrel/custom-injections-{port}.json".
std::filesystem::path registry_path(const std::filesystem::path& home, std::uint16_t port);

// The resolved paths ever injected for `port`, in order of first injection;
// empty when the registry does not exist. A registry that is not a JSON
// array of strings is an error.
[[nodiscard]] Result<std::vector<std::filesystem::path>> registered(
    const std::filesystem::path& home, std::uint16_t port);

// The template a custom file is rendered with: kilo files have opencode's
// format.
std::string_view render_template(std::string_view templ);

}  // namespace vantrel::custom_agents
