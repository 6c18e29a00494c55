#pragma once
// One test run of an agent's executable: started directly (no shell) with
// the test prompt among its arguments, its output captured, its answer
// judged. Used by the custom-agent editor's "test" button.
//
// Blocking: call it on the blocking pool, never on the run time's threads.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/spawn.hpp"

namespace vantrel::lib {

inline constexpr std::string_view kAgentTestPrompt = "Reply with OK only.";
// Characters of the answer, or of standard error in a failure, that are kept.
inline constexpr std::size_t kAgentTestTextLimit = 2000;

struct AgentTestLimits {
  // The whole run, from the start; at the limit the child's process group
  // (everything it started) is killed.
  std::chrono::seconds time_limit{60};
  // Bytes kept of each stream; the rest is read and dropped, so a flood of
  // output cannot exhaust memory while the pipes keep being drained.
  std::size_t capture_limit = 1u << 20;
};

// Runs `executable` with `args`, `path` as its PATH, the null device as
// standard input and this process's working directory. Answers the trimmed
// standard output cut to 2,000 characters, or fails with "Agent test timed
// out after {n} seconds", the system's text when it cannot be started, "Agent
// test failed ({status}): {first 2,000 characters of standard error}" or
// "Agent returned no response".
[[nodiscard]] Result<std::string> run_agent_test(const std::filesystem::path& executable,
                                                 const std::vector<std::string>& args,
                                                 std::string_view path,
                                                 AgentTestLimits limits = {});

// How an ended process is reported: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(const platform::RunResult& result);

}  // namespace vantrel::lib
