// The spawn helper: exact arguments, nothing of ours inherited, a session of
// the child's own, captured output, and a time limit that ends the group.

#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/descriptors.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

// A failed run is recorded as a test failure with its whole error chain, yet the helper still
// returns a default RunResult. The calling test therefore goes on to its own expectations instead
// of dereferencing an error.
RunResult run_shell(const std::string& script, RunLimits limits = {}) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", script};
  request.standard_output = Output::pipe;
  request.standard_error = Output::pipe;
  auto result = run(request, limits);
  EXPECT_TRUE(result) << (result ? "" : result.error().chain());
  return result ? *result : RunResult{};
}

// Waits (without a time assertion) until process `pid` has ended.
bool ends(pid_t pid) {
  // No handle can be had for a process that is already gone, so ESRCH counts as ended and every
  // other failure as not ended. errno has to be read straight after this call, before another call
  // can overwrite it.
  UniqueFd fd = process_handle(pid);
  if (!fd) return errno == ESRCH;
  // The handle becomes readable when the process ends. The 30 second bound only keeps a broken
  // kill from hanging the suite: a timeout gives 0 and a poll error -1, and both come out as
  // false.
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 30'000) == 1;
}

// printf reuses its format for each remaining argument, so four arguments give four pieces that
// each end in a bar. The empty one shows up as the last bare bar; a shell in between would have
// expanded $HOME and the star.
TEST(Spawn, ArgumentsPassUnchangedWithoutAShell) {
  SpawnRequest request;
  request.argv = {"printf", "%s|", "a b", "$HOME", "*", ""};
  request.standard_output = Output::pipe;
  auto result = run(request);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->standard_output, "a b|$HOME|*||");

  // The request is reused, so its output is still piped; only the program and the working
  // directory change.
  request.argv = {"/bin/pwd"};
  request.directory = "/usr";
  auto moved = run(request);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->standard_output, "/usr\n");
}

TEST(Spawn, ChildGetsNullInputNoDescriptorOfOursAndItsOwnSession) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int leaked = ::open("/dev/null", O_RDONLY);
  // The script looks at descriptors 3 to 63, so one below 3 would never be examined and the test
  // would prove nothing.
  ASSERT_GE(leaked, 3);
  // Built-ins only while the descriptors are listed: a command run by the
  // shell would open pipes of its own.
  auto r = run_shell(
      "open=''; n=3; while [ $n -lt 64 ]; do [ -e /proc/$$/fd/$n ] && open=\"$open $n\"; "
      "n=$((n+1)); done; "
      "echo \"open:$open\"; readlink /proc/$$/fd/0; echo $$ $(cut -d' ' -f5,6 /proc/$$/stat)");
  ::close(leaked);
  // The script prints three lines in this order: open descriptors, target of descriptor 0, ids. $$
  // stays the shell's own pid inside the command substitution, and fields 5 and 6 of its stat line
  // are the process group and the session.
  std::istringstream lines(r.standard_output);
  std::string fds, input, ids;
  std::getline(lines, fds);
  std::getline(lines, input);
  std::getline(lines, ids);
  EXPECT_EQ(fds, "open:");
  EXPECT_EQ(input, "/dev/null");
  // pid, process group, session: all the same for a session leader.
  std::istringstream numbers(ids);
  long pid = 0, group = 0, session = 0;
  numbers >> pid >> group >> session;
  // Without this check, three zeros from an unreadable line would satisfy both equalities below.
  EXPECT_GT(pid, 0);
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
}

TEST(Spawn, ExitCodesSignalsAndStandardError) {
  auto exited = run_shell("echo out; echo err >&2; exit 3");
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.signal, 0);
  EXPECT_EQ(exited.standard_output, "out\n");
  EXPECT_EQ(exited.standard_error, "err\n");

  // Signals we ignore are back to their defaults in the child.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec. Were it not reset, the kill would do nothing and
  // the script would reach exit 0, so dying of SIGPIPE is the proof.
  auto killed = run_shell("kill -PIPE $$; exit 0");
  std::signal(SIGPIPE, previous);
  // A child ended by a signal has no exit code at all, whereas a normal exit reports signal 0.
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_EQ(killed.signal, SIGPIPE);
  EXPECT_FALSE(killed.succeeded());
}

TEST(Spawn, NullOutputIsDiscarded) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c",
                  "readlink /proc/$$/fd/1 /proc/$$/fd/2 > /dev/null || exit 1; echo lost; exit 0"};
  // Both outputs are left at their defaults. readlink's own text is thrown away and only its
  // status counts: it fails, giving exit 1, if descriptor 1 or 2 is closed in the shell.
  auto result = run(request);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->standard_output, "");
}

TEST(Spawn, TimeLimitKillsTheWholeGroup) {
  // The shell prints the sleeper's pid first and then blocks in wait, so the limit is sure to
  // strike while both processes are alive.
  auto r = run_shell("sleep 60 & echo $!; wait", RunLimits{.time_limit = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  pid_t sleeper = std::atoi(r.standard_output.c_str());
  ASSERT_GT(sleeper, 0);
  // The sleeper is a grandchild, which waitpid cannot wait for here, hence the process handle in
  // ends().
  EXPECT_TRUE(ends(sleeper));
}

TEST(Spawn, DescendantHoldingThePipeIsNotWaitedFor) {
  // The background sleep inherits the write end of the pipe, so end of file is about 60 seconds
  // away. The run has to finish on the shell's exit instead.
  auto r = run_shell("sleep 60 & echo $!", RunLimits{.time_limit = 60s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.succeeded());
  pid_t sleeper = std::atoi(r.standard_output.c_str());
  // atoi gives 0 for empty output, and kill with pid 0 would signal the test's own process group.
  ASSERT_GT(sleeper, 0);
  ::kill(sleeper, SIGKILL);
}

TEST(Spawn, CaptureStopsAtTheLimit) {
  auto r = run_shell("head -c 100000 /dev/zero", RunLimits{.capture_limit = 1000});
  // 100000 bytes do not fit in a pipe, so head can only exit with 0 if reading goes on after the
  // first 1000 bytes are stored.
  EXPECT_TRUE(r.succeeded());
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.standard_output.size(), 1000u);
}

TEST(Spawn, CaptureCanKeepTheTailInstead) {
  // Long output whose answer comes last, read while the child runs: a pipe
  // holds 64 KiB, so nothing finishes unless it is drained meanwhile.
  auto r = run_shell("head -c 3000000 /dev/zero; echo; echo last",
                     RunLimits{.capture_limit = 1000, .keep_tail = true});
  EXPECT_TRUE(r.succeeded());
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.truncated);
  // The output is 3000006 bytes long; the 1000 kept are 994 zero bytes and the six of "\nlast\n".
  EXPECT_EQ(r.standard_output.size(), 1000u);
  EXPECT_TRUE(r.standard_output.ends_with("\nlast\n"));

  auto short_output = run_shell("echo only", RunLimits{.capture_limit = 1000, .keep_tail = true});
  EXPECT_FALSE(short_output.truncated);
  EXPECT_EQ(short_output.standard_output, "only\n");
}

TEST(Spawn, ProgramLookupAndItsErrors) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vantrel-spawn-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    // The inner scope closes the script before it is run; executing a file that is still open for
    // writing fails on Linux.
    std::ofstream script(dir / "probe");
    script << "#!/bin/sh\necho \"probe $PATH\"\n";
  }
  std::filesystem::permissions(dir / "probe", std::filesystem::perms::owner_all);
  {
    std::ofstream plain(dir / "plain");
    plain << "not a program\n";
  }

  // A bare name is searched in the child's own PATH.
  SpawnRequest request;
  request.argv = {"probe"};
  // This list is the child's whole environment. The missing first directory shows that the search
  // moves on to the next entry.
  request.environment = std::vector<std::string>{"PATH=/nonexistent:" + dir.string()};
  request.standard_output = Output::pipe;
  auto found = run(request);
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->standard_output, "probe /nonexistent:" + dir.string() + "\n");

  struct Case {
    std::string program;
    std::string message;
  };
  // The cases are a bare name absent from PATH, a full path to nothing, and a file that exists
  // without execute permission.
  for (const Case& c : std::initializer_list<Case>{
           {"vantrel-no-such-program", "No such file or directory"},
           {(dir / "missing").string(), "No such file or directory"},
           {(dir / "plain").string(), "Permission denied"},
       }) {
    SpawnRequest failing;
    failing.argv = {c.program};
    failing.environment = std::vector<std::string>{"PATH=" + dir.string()};
    // The failure to execute must come back from spawn itself, not later as an exit code of the
    // child.
    auto result = spawn(failing);
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error().message(), c.message) << c.program;
  }
  std::filesystem::remove_all(dir);
}

TEST(Spawn, EnvironmentWithReplacesOrAdds) {
  ::setenv("VANTREL_SPAWN_TEST", "old", 1);
  // Counting both values shows that the old entry is gone, since a duplicate name would leave the
  // choice to the reader of the list.
  auto replaced = environment_with("VANTREL_SPAWN_TEST", "new");
  EXPECT_EQ(std::count(replaced.begin(), replaced.end(), "VANTREL_SPAWN_TEST=new"), 1);
  EXPECT_EQ(std::count(replaced.begin(), replaced.end(), "VANTREL_SPAWN_TEST=old"), 0);
  ::unsetenv("VANTREL_SPAWN_TEST");
  auto added = environment_with("VANTREL_SPAWN_TEST", "x");
  EXPECT_EQ(added.back(), "VANTREL_SPAWN_TEST=x");
}

TEST(Spawn, ChildGetsTheDescriptorLimitThisProcessStartedWith) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The hard limit must lie above 256, or raising the soft limit would change nothing visible.
  if (own.rlim_max <= 256) GTEST_SKIP() << "descriptor limit too low";
  // As a process started with a low soft limit: raised for itself, not for
  // its children.
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_descriptor_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, own.rlim_max);

  SpawnRequest request;
  // A long sleep keeps the child alive while its limits are read from outside with prlimit.
  request.argv = {"sleep", "30"};
  auto child = spawn(request);
  ASSERT_TRUE(child) << child.error().chain();
  rlimit childs{};
  EXPECT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, nullptr, &childs), 0);
  // The child gets back the 256 in force before the raise, while its hard limit stays as it was.
  EXPECT_EQ(childs.rlim_cur, 256u);
  EXPECT_EQ(childs.rlim_max, own.rlim_max);
  ::kill(child->pid(), SIGKILL);
  ::waitpid(child->pid(), nullptr, 0);
  ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace vantrel::platform
