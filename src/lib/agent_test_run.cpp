/*
 * Runs an agent executable once with captured output and turns the outcome into an answer or an
 * error message. The checks go from failure to start, through timeout and unsuccessful exit, to an
 * empty answer, so the earliest cause is the one reported.
 */
#include "lib/agent_test_run.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/utf8.hpp"

namespace vantrel::lib {

namespace {

// The first `count` characters of `bytes` read as UTF-8, ill-formed bytes
// replaced.
std::string first_characters(std::string_view bytes, std::size_t count) {
  // Repairing the bytes first lets the cut count whole characters of well-formed text.
  const std::string text = utf8::lossy(bytes);
  return std::string(utf8::prefix(text, count));
}

}  // namespace

std::string exit_status_text(const platform::RunResult& result) {
  if (result.exit_code) return fmt::format("exit status: {}", *result.exit_code);
  // Gives the name without its prefix, "KILL" for 9, or null for a signal it has no name for,
  // which is then shown by number alone.
  const char* name = ::sigabbrev_np(result.signal);
  std::string text = name ? fmt::format("signal: {} (SIG{})", result.signal, name)
                          : fmt::format("signal: {}", result.signal);
  if (result.core_dumped) text += " (core dumped)";
  return text;
}

Result<std::string> run_agent_test(const std::filesystem::path& executable,
                                   const std::vector<std::string>& args, std::string_view path,
                                   AgentTestLimits limits) {
  platform::SpawnRequest request;
  // By convention the first argument is the program itself, so the caller's `args` start at index
  // 1.
  request.argv.push_back(executable.string());
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.program = executable;
  request.environment = platform::environment_with("PATH", path);
  request.standard_output = platform::Output::pipe;
  request.standard_error = platform::Output::pipe;

  const auto ran = platform::run(
      request,
      {.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits.time_limit),
       .capture_limit = limits.capture_limit});
  if (!ran) return fail(ran.error().message());
  // Tested before the exit status, so that a run killed at the limit is reported as a timeout.
  if (ran->timed_out)
    return failf("Agent test timed out after {} seconds", limits.time_limit.count());
  if (!ran->succeeded()) {
    return failf("Agent test failed ({}): {}", exit_status_text(*ran),
                 first_characters(ran->standard_error, kAgentTestTextLimit));
  }
  const std::string output = utf8::lossy(ran->standard_output);
  // Trimming before the cut keeps leading blanks from using up the limit, and makes
  // whitespace-only output count as no response.
  const std::string answer(utf8::prefix(utf8::trim(output), kAgentTestTextLimit));
  if (answer.empty()) return fail("Agent returned no response");
  return answer;
}

}  // namespace vantrel::lib
