/*
 * Builds the shell text that starts an agent and hands it to a terminal as a script file. launch
 * resolves an id to a detected executable and its custom arguments, then launch_executable quotes
 * them, wraps them for the login shell and writes the script. Quoting happens twice: once for the
 * login shell's command line, and again when that line becomes an argument inside the script. The
 * prompt helpers stand apart from this path and only build argument lists.
 */
#include "agents/launch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "agents/detect.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "ownership/atomic.hpp"
#include "platform/paths.hpp"
#include "platform/terminal.hpp"
#include "platform/user_dirs.hpp"

namespace vantrel::agents {

namespace fs = std::filesystem;

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quote closes, an escaped one follows and
    // a new quote opens: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string terminal_command(std::string_view program) {
  return "exec " + shell_quote(program);
}

std::string argument_suffix(const std::vector<std::string>& args) {
  std::string suffix;
  for (const std::string& arg : args) {
    suffix += ' ';
    suffix += shell_quote(arg);
  }
  return suffix;
}

std::vector<std::string> prompt_args(const std::vector<std::string>& args,
                                     std::string_view prompt) {
  static constexpr std::string_view kPlaceholder = "{prompt}";
  std::vector<std::string> result;
  bool placed = false;
  for (const std::string& arg : args) {
    std::string out;
    std::size_t at = 0;
    // The search resumes after the placeholder in arg, not in the inserted text, so a prompt that
    // itself contains "{prompt}" is not expanded again.
    for (std::size_t found; (found = arg.find(kPlaceholder, at)) != std::string::npos;
         at = found + kPlaceholder.size()) {
      out.append(arg, at, found - at);
      out += prompt;
      placed = true;
    }
    out.append(arg, at);
    result.push_back(std::move(out));
  }
  if (!placed) result.emplace_back(prompt);
  return result;
}

std::vector<std::string> default_prompt_args(const fs::path& executable) {
  const std::optional<std::string> name = platform::file_name(executable);
  // With an empty list, prompt_args passes the prompt as the sole argument.
  if (!name) return {};
  if (*name == "codex") return {"exec", "{prompt}"};
  if (*name == "claude" || *name == "gemini") return {"-p", "{prompt}"};
  if (*name == "openclaw") return {"agent", "-m", "{prompt}"};
  if (*name == "hermes") return {"-z", "{prompt}"};
  return {};
}

// The removal comes first because exec never returns to the script. For shell /bin/zsh and command
// line exec 'codex', the last line is exec '/bin/zsh' '-l' '-c' 'exec '\''codex'\'''.
std::string launch_script(std::string_view shell, std::string_view command_line) {
  return fmt::format("#!/bin/sh\nrm -f -- \"$0\"\n{}{}\n", terminal_command(shell),
                     argument_suffix({"-l", "-c", std::string(command_line)}));
}

std::string launch_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && shell[0] != '\0' && utf8::valid(shell))
    return shell;
  return platform::fallback_shell();
}

Result<void> launch_executable(const std::string& executable,
                               const std::vector<std::string>& args) {
  // A NUL would end the text early in the script and change the command.
  if (executable.find('\0') != std::string::npos) return fail(std::string(kAgentCommandHasNul));
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return fail(std::string(kAgentCommandHasNul));
  }
  const std::string command_line = terminal_command(executable) + argument_suffix(args);
  const std::string text = launch_script(launch_shell(), command_line);

  const fs::path script =
      platform::user_temp_dir() / fmt::format("vantrel-launch-{}.command", crypto::uuid_v4());
  VANTREL_TRY_VOID(ownership::atomic(script, text));
  if (::chmod(script.c_str(), 0700) != 0) {
    // The errno text is taken before the removal, which could overwrite errno. The script has not
    // run yet, so it cannot delete itself.
    Error error(std::strerror(errno));
    std::error_code ignored;
    fs::remove(script, ignored);
    return fail(std::move(error));
  }
  if (auto opened = platform::open_in_terminal(script); !opened) {
    std::error_code ignored;
    fs::remove(script, ignored);
    return fail(std::move(opened.error()));
  }
  return {};
}

Result<void> launch(std::string_view id, const std::vector<config::CustomAgent>& custom_agents) {
  const std::vector<AgentStatus> rows = detect(custom_agents);
  // Points into rows, which must stay alive and unchanged until the launch below.
  const AgentStatus* row = nullptr;
  for (const AgentStatus& candidate : rows) {
    if (candidate.id == id) {
      row = &candidate;
      break;
    }
  }
  if (!row) return fail(std::string(kAgentNotFound));
  if (!row->executable_path) return fail(std::string(kAgentExecutableNotFound));
  std::vector<std::string> args;
  // A built-in agent has no entry here and starts without arguments.
  for (const config::CustomAgent& agent : custom_agents) {
    if (agent.id == id) {
      args = agent.args;
      break;
    }
  }
  return launch_executable(*row->executable_path, args);
}

}  // namespace vantrel::agents
