/*
 * Runs small shell scripts in place of real agents through run_agent_test() and checks the reply,
 * the error texts and what happens to child processes and oversized output. The fixture writes
 * each script into a temporary home and starts it with a fixed PATH, so results do not depend on
 * the caller's environment. Limits are passed per run, which keeps the timeout case short.
 */
#include "lib/agent_test_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "config/store_fixture.hpp"

namespace vantrel::lib {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AgentTestRun : public ::testing::Test {
 protected:
  // An executable shell script in the temporary directory.
  fs::path script(std::string_view name, std::string_view body) {
    const fs::path path = home_.root() / name;
    // The stream is a temporary, closed at the end of this statement; Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  Result<std::string> run(const fs::path& executable,
                          std::vector<std::string> args = {std::string(kAgentTestPrompt)},
                          AgentTestLimits limits = {.time_limit = std::chrono::seconds(5)}) {
    return run_agent_test(executable, args, "/usr/bin:/bin", limits);
  }
  config::fixture::TempHome home_;
};

TEST_F(AgentTestRun, AnswersTheTrimmedReplyCutByCharacters) {
  // Arguments arrive intact, PATH is the one given, stdin is empty.
  const fs::path echo =
      script("echo-agent", R"(read line; printf '  %s|%s|%s|%s\n\n' "$1" "$2" "$PATH" "$line")");
  auto answer = run(echo, {"a b", "O'Brien"});
  ASSERT_TRUE(answer) << answer.error().message();
  // The two leading spaces and trailing newlines are gone, and the last field is empty because
  // read met the end of input.
  EXPECT_EQ(*answer, "a b|O'Brien|/usr/bin:/bin|");

  // 2,500 two-byte characters: 2,000 characters, not 2,000 bytes.
  const fs::path wide =
      script("wide", R"(i=0; while [ $i -lt 2500 ]; do printf 'é'; i=$((i+1)); done)");
  answer = run(wide);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 4000u);

  // Output of whitespace alone trims to nothing and counts as an error, even though the script
  // exits with 0.
  EXPECT_EQ(run(script("blank", "printf '  \\n\\t\\n'")).error().message(),
            "Agent returned no response");
}

TEST_F(AgentTestRun, FailuresCarryTheStatusAndTheStartOfStandardError) {
  // Writes 5,000 characters to standard error and "OK" to standard output; the exit status
  // decides, and only the first 2,000 error characters are reported.
  const fs::path loud = script(
      "loud",
      R"(i=0; while [ $i -lt 5000 ]; do printf 'x' >&2; i=$((i+1)); done; printf 'OK'; exit 1)");
  auto failed = run(loud);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Agent test failed (exit status: 1): " + std::string(2000, 'x'));

  // $$ is the shell's own process id. Nothing was written to standard error, so the message ends
  // after the colon and space.
  auto killed = run(script("killed", "kill -9 $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "Agent test failed (signal: 9 (SIGKILL)): ");

  // Filled in by hand, because whether a real abort leaves a core dump depends on system settings.
  platform::RunResult dumped;
  dumped.signal = SIGABRT;
  dumped.core_dumped = true;
  EXPECT_EQ(exit_status_text(dumped), "signal: 6 (SIGABRT) (core dumped)");

  auto missing = run(home_.root() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

// A child that sleeps holds the pipes: at the limit the whole group goes.
TEST_F(AgentTestRun, TheLimitKillsEverythingTheAgentStarted) {
  const fs::path pid_file = home_.root() / "child.pid";
  const fs::path sleeper =
      script("sleeper", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  // The limit of 1 second is far below the 30 seconds of sleep, so the script cannot finish by
  // itself.
  auto answer = run(sleeper, {}, {.time_limit = std::chrono::seconds(1)});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "Agent test timed out after 1 seconds");

  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  // An empty handle means the process has already gone, which satisfies the test as well.
  platform::UniqueFd handle = platform::process_handle(child);
  if (handle) {  // still there: it must end, killed with the group
    pollfd ended{handle.get(), POLLIN, 0};
    // Waits at most 10 seconds, too short for the sleep to end naturally and pass as killed.
    EXPECT_EQ(::poll(&ended, 1, 10'000), 1);
  }
}

// Output beyond the capture limit is drained and dropped, not kept.
TEST_F(AgentTestRun, AFloodIsDrainedNotKept) {
  // Both streams exceed the 1 MiB capture limit. If either pipe were left unread, the script would
  // block on it and run into the time limit instead of succeeding.
  const fs::path flood =
      script("flood", "head -c 20000000 /dev/zero | tr '\\0' 'y'; head -c 3000000 /dev/zero >&2");
  auto answer = run(flood, {}, {.time_limit = std::chrono::seconds(20), .capture_limit = 1u << 20});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, std::string(2000, 'y'));
}

}  // namespace
}  // namespace vantrel::lib
