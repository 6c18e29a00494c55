#pragma once
// Starting an agent in a terminal window, and the argument lists for running
// an agent once, without a terminal, with a prompt.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/agent_records.hpp"

namespace vantrel::agents {

// `text` in single quotes for a POSIX shell, each "'" written as '\''.
std::string shell_quote(std::string_view text);

// "exec '{program}'", the program quoted.
std::string terminal_command(std::string_view program);

// " '{arg}'" for each argument, quoted, in order; "" for none.
std::string argument_suffix(const std::vector<std::string>& args);

// `args` with every "{prompt}" replaced by `prompt`; when none held the
// placeholder, `prompt` is appended as one more argument.
std::vector<std::string> prompt_args(const std::vector<std::string>& args, std::string_view prompt);

// The arguments that run an agent once with a prompt, chosen by the file
// name of `executable` (exactly, case included): codex "exec", claude and
// gemini "-p", openclaw "agent" "-m", hermes "-z", each followed by
// "{prompt}"; none for any other name.
std::vector<std::string> default_prompt_args(const std::filesystem::path& executable);

// The launch script's text: it deletes itself, then replaces itself with
// `shell` as a login shell running `command_line`.
std::string launch_script(std::string_view shell, std::string_view command_line);

// The shell the script starts: $SHELL when it is set, non-empty and UTF-8;
// otherwise the user's login shell from the password database, then /bin/sh.
std::string launch_shell();

// Opens agent `id` (a built-in or one of `custom_agents`) in a terminal
// window, in the user's login shell, with the custom agent's arguments.
// Writes a self-deleting script "vantrel-launch-{uuid}.command" (mode 0700)
// into the user's runtime directory and has the first terminal found run
// it. Errors: "Agent not found", "Agent executable not found", "Agent
// command contains a NUL character" (before anything is written), the
// script write's error, and "Could not open terminal" (the script is then
// removed). Blocking: detection and up to a few hundred milliseconds per
// terminal tried.
[[nodiscard]] Result<void> launch(std::string_view id,
                                  const std::vector<config::CustomAgent>& custom_agents);

// The same for an already-found executable and its arguments.
[[nodiscard]] Result<void> launch_executable(const std::string& executable,
                                             const std::vector<std::string>& args);

inline constexpr std::string_view kAgentNotFound = "Agent not found";
inline constexpr std::string_view kAgentExecutableNotFound = "Agent executable not found";
inline constexpr std::string_view kAgentCommandHasNul = "Agent command contains a NUL character";

}  // namespace vantrel::agents
