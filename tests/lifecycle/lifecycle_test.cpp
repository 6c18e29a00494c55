// The gateway lock, the watchdog's argument rules and its work after the
// parent has gone, and the recovery notice.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "lifecycle/lock.hpp"
#include "lifecycle/notice.hpp"
#include "lifecycle/watchdog.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::lifecycle {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

using vantrel::testing::read_file;
using vantrel::testing::TempDir;

// A loopback port that is bound, so nobody else takes it, and either
// listening or refusing connections.
struct LoopbackPort {
  // Holds the port for as long as the object lives. Closing it would let another process take the
  // number.
  platform::UniqueFd fd;
  std::uint16_t port = 0;

  // The port in the zeroed address is 0, so bind() lets the kernel choose a free one, and
  // getsockname() below reads back which it was.
  explicit LoopbackPort(bool listening) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      // Nothing ever calls accept(). The kernel completes connections into the backlog, which is
      // enough for a probe to succeed.
      EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
};

// The pid of a process that has ended and been collected.
pid_t ended_process() {
  // Collecting the child with waitpid() removes even its zombie, so its pid no longer names that
  // process when it is returned.
  platform::SpawnRequest request;
  request.argv = {"/bin/true"};
  auto child = platform::spawn(request);
  EXPECT_TRUE(child);
  ::waitpid(child->pid(), nullptr, 0);
  return child->pid();
}

// A restore stand-in that records its calls.
struct RecordedRestore {
  // Atomic because one test reads it while the watcher runs in another thread. The plain fields
  // are read after the restore has finished.
  std::atomic<int> calls = 0;
  std::uint16_t port = 0;
  std::filesystem::path home;
  // Success unless a test assigns a failure.
  Result<void> outcome;

  // The returned function points back at this object, which therefore has to outlive the watcher
  // that calls it.
  RestoreGateway function() {
    return [this](std::uint16_t p, const std::filesystem::path& h) {
      port = p;
      home = h;
      ++calls;
      return outcome;
    };
  }
};

TEST(GatewayLock, OneHolderPerDirectoryAndPort) {
  TempDir temp;
  const auto directory = temp.path() / "nested" / ".vantrel";
  // Neither directory level exists yet, so taking the lock has to create both.
  auto first = lock_at(directory, 9527);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  // Close-on-exec keeps a program started by the holder from inheriting the descriptor, and with
  // it the lock.
  EXPECT_TRUE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC);

  // The lock must exclude a second holder within the same process too, not just another process.
  auto second = lock_at(directory, 9527);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kLockHeld);
  // The system's text for EAGAIN, kept as the cause beneath the lock's own message.
  EXPECT_EQ(second.error().cause(), "Resource temporarily unavailable");

  // Another port is another lock.
  EXPECT_TRUE(lock_at(directory, 9526));

  // Released with the holder; the file is never written.
  { auto moved = std::move(*first); }
  // The inner block moved the lock into a local that ended at once, so the port can be locked
  // again. The file itself stays behind, empty.
  first = lock_at(directory, 9527);
  EXPECT_TRUE(first);
  EXPECT_EQ(std::filesystem::file_size(directory / "gateway-9527.lock"), 0u);
}

TEST(GatewayLock, ExistingContentIsKeptAndDirectoryErrorsAreTheSystems) {
  TempDir temp;
  { std::ofstream(temp.path() / "gateway-9527.lock") << "kept"; }
  // Opening the lock file must not truncate it, so the text written above survives.
  EXPECT_TRUE(lock_at(temp.path(), 9527));
  EXPECT_EQ(read_file(temp.path() / "gateway-9527.lock"), "kept");

  std::ofstream(temp.path() / "file") << "x";
  // "file" is a regular file, so no directory can be made beneath it, and the system's error comes
  // through as the message.
  auto blocked = lock_at(temp.path() / "file" / "sub", 9527);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Not a directory");
}

TEST(GatewayLock, RetriesThenReportsTheLastAttempt) {
  TempDir temp;
  const char* saved = std::getenv("HOME");
  // Copied right away, because changing the environment may invalidate the pointer getenv()
  // returned.
  std::string previous = saved ? saved : "";
  ::setenv("HOME", temp.path().c_str(), 1);
  // lock() takes no directory, so HOME was pointed at the temporary one. This is the place it must
  // look in, and the refusal below depends on the two agreeing.
  auto held = lock_at(temp.path() / ".vantrel", 9527);
  ASSERT_TRUE(held);
  // Three attempts with a pause of 1 ms, all made while the lock is held.
  auto second = lock(9527, 3, 1ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kLockHeld);

  // Released while the second waits: one of the later attempts wins.
  std::thread release([held = std::move(*held)]() mutable { auto gone = std::move(held); });
  // Up to 2000 attempts 1 ms apart give the other thread about two seconds to drop the lock. If it
  // is already free, the first attempt wins.
  auto third = lock(9527, 2000, 1ms);
  release.join();
  EXPECT_TRUE(third);
  ::setenv("HOME", previous.c_str(), 1);
}

TEST(WatchdogArguments, OnlyAValidParentAndPortAreWatched) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::pair<pid_t, std::uint16_t>> expected;
  };
  // The parent must be above 1 and fit a pid: 4294967296 is 2^32, too large for 32 bits. The port
  // must lie in 1 to 65535. A leading plus is accepted, a bare sign or trailing letters are not,
  // and arguments after the port are ignored.
  for (const Case& c : std::initializer_list<Case>{
           {{"vantrel", "--vantrel-watchdog"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "1234"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "0", "9527"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "1", "9527"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "-5", "9527"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "x", "9527"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "", "9527"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "+", "9527"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "4294967296", "9527"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "1234", "0"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "1234", "65536"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "1234", "95x"}, std::nullopt},
           {{"vantrel", "--vantrel-watchdog", "+7", "9527"},
            std::pair<pid_t, std::uint16_t>{7, 9527}},
           {{"vantrel", "--vantrel-watchdog", "1234", "41000", "extra"},
            std::pair<pid_t, std::uint16_t>{1234, 41000}},
           {{"vantrel", "--vantrel-watchdog", "2", "+1"}, std::pair<pid_t, std::uint16_t>{2, 1}},
       }) {
    // The array has no closing null pointer, so the parser must go by the count.
    auto parsed = parse_watchdog_arguments(static_cast<int>(c.argv.size()), c.argv.data());
    std::string line = fmt::format("{}", fmt::join(c.argv, " "));
    // Stops the test on a mismatch, since the checks below dereference the expected pair.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << line;
    if (parsed) {
      EXPECT_EQ(parsed->parent, c.expected->first) << line;
      EXPECT_EQ(parsed->port, c.expected->second) << line;
    }
  }
}

TEST(WatchdogEntry, RecognisesTheOptionOnlyFirst) {
  RecordedRestore restore;
  // The option comes last here, so it is an ordinary start and the entry must decline it.
  const char* application[] = {"vantrel", "--port", "0", "--vantrel-watchdog"};
  EXPECT_FALSE(watchdog_entry(4, application, restore.function()));
  const char* alone[] = {"vantrel"};
  EXPECT_FALSE(watchdog_entry(1, alone, restore.function()));
  // Parent 1 is refused, yet the entry still returns true: the option was recognised, so the
  // caller must not go on to start the application. No restore is made.
  const char* invalid[] = {"vantrel", "--vantrel-watchdog", "1", "9527"};
  EXPECT_TRUE(watchdog_entry(4, invalid, restore.function()));
  EXPECT_EQ(restore.calls, 0);
}

TEST(WatchdogSpawn, RefusedInAProgramWithoutAWatchdogEntry) {
  // This test binary never recorded its start: started again it would run
  // every test instead of watching.
  auto spawned = spawn_watchdog(9527);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().message(), "Start gateway recovery watchdog");
  // A refused start must not leave a pid recorded.
  EXPECT_EQ(watchdog_pid(), std::nullopt);
}

TEST(WatchParent, RestoresAndLeavesTheCompletedNotice) {
  TempDir home;
  LoopbackPort silent(false);
  RecordedRestore restore;
  // The parent has already gone, so the call does its work and returns in this thread, and the
  // results can be read straight away.
  watch_parent(ended_process(), silent.port, home.path(), restore.function());

  EXPECT_EQ(restore.calls, 1);
  EXPECT_EQ(restore.port, silent.port);
  EXPECT_EQ(restore.home, home.path());
  const auto directory = home.path() / ".vantrel";
  auto line = notice_at(directory, silent.port);
  ASSERT_TRUE(line);
  // MatchesRegex needs the whole line to match, so extra text at either end fails. The fraction
  // may be absent or have 3, 6 or 9 digits.
  EXPECT_THAT(
      *line,
      MatchesRegex(
          R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00: )"
          R"(Agent configuration recovery completed\.)"));
  // The lock is free again afterwards.
  EXPECT_TRUE(lock_at(directory, silent.port));
}

TEST(WatchParent, FailedRestoreNeedsAttentionWithTheOutermostMessage) {
  TempDir home;
  LoopbackPort silent(false);
  RecordedRestore restore;
  restore.outcome =
      fail(Error("disk full").context("Cannot restore Codex; gateway remains running"));
  watch_parent(ended_process(), silent.port, home.path(), restore.function());
  auto line = notice_at(home.path() / ".vantrel", silent.port);
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, MatchesRegex(R"(.*\+00:00: Agent recovery needs attention: )"
                                  R"(Cannot restore Codex; gateway remains running)"));
}

TEST(WatchParent, DoesNothingWhileTheLockIsHeldOrThePortAnswers) {
  TempDir home;
  const auto directory = home.path() / ".vantrel";
  RecordedRestore restore;
  {
    // Something answers on the port even though the parent has ended, so a gateway is taken to be
    // up and the agents are left as they are, with no notice.
    LoopbackPort listening(true);
    watch_parent(ended_process(), listening.port, home.path(), restore.function());
    EXPECT_EQ(restore.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(notice_path(directory, listening.port)));
    // The lock was released again.
    EXPECT_TRUE(lock_at(directory, listening.port));
  }
  {
    LoopbackPort silent(false);
    // Held for the whole call. The grace is cut to 100 ms so that the watcher gives up soon.
    auto held = lock_at(directory, silent.port);
    ASSERT_TRUE(held);
    watch_parent(ended_process(), silent.port, home.path(), restore.function(),
                 {.lock_grace = std::chrono::milliseconds(100)});
    EXPECT_EQ(restore.calls, 0);
    EXPECT_FALSE(std::filesystem::exists(notice_path(directory, silent.port)));
  }
}

TEST(WatchParent, ALockReleasedWithinTheGraceIsTakenAndTheAgentsRestored) {
  // The ended parent's lock can outlive its visible end by a moment.
  TempDir home;
  const auto directory = home.path() / ".vantrel";
  LoopbackPort silent(false);
  RecordedRestore restore;
  auto held = lock_at(directory, silent.port);
  ASSERT_TRUE(held);
  // The thread owns the lock and drops it after 50 ms. The default grace used below has to be
  // longer than that for the watcher to get it.
  std::thread release([held = std::move(*held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto gone = std::move(held);
  });
  watch_parent(ended_process(), silent.port, home.path(), restore.function());
  release.join();
  EXPECT_EQ(restore.calls, 1);
  EXPECT_TRUE(notice_at(directory, silent.port));
}

TEST(WatchParent, AHomeThatIsGoneIsLeftAlone) {
  std::filesystem::path gone;
  {
    TempDir home;
    // The path is copied out, and the directory is removed with its TempDir at the end of the
    // block.
    gone = home.path();
  }
  LoopbackPort silent(false);
  RecordedRestore restore;
  watch_parent(ended_process(), silent.port, gone, restore.function());
  EXPECT_EQ(restore.calls, 0);
  // Taking the lock would create missing directories, so the watcher has to notice the missing
  // home first and not bring it back.
  EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST(WatchParent, WaitsForAParentThatIsStillRunning) {
  TempDir home;
  LoopbackPort silent(false);
  RecordedRestore restore;
  platform::SpawnRequest request;
  request.argv = {"/bin/sleep", "60"};
  auto parent = platform::spawn(request);
  ASSERT_TRUE(parent);
  // The thread uses these locals by reference, so it is joined before they go out of scope.
  std::thread watcher(
      [&] { watch_parent(parent->pid(), silent.port, home.path(), restore.function()); });
  // The sleeping parent is still alive, so nothing may have been restored at this point.
  EXPECT_EQ(restore.calls, 0);
  // Killed but not yet collected: a zombie counts as gone.
  ::kill(parent->pid(), SIGKILL);
  // The join comes before waitpid(), so the watcher must finish while the parent is still a
  // zombie. If it waited for the pid to vanish, the test would hang here.
  watcher.join();
  ::waitpid(parent->pid(), nullptr, 0);
  EXPECT_EQ(restore.calls, 1);
}

TEST(Notice, ReadsTheWholeTextOrNothing) {
  TempDir temp;
  EXPECT_EQ(notice_at(temp.path(), 9527), std::nullopt);
  ASSERT_TRUE(write_notice(temp.path(), 9527, "line one"));
  EXPECT_EQ(notice_at(temp.path(), 9527), "line one");
  // Notices are kept per port, so the one written for 9527 is not found under 9526.
  EXPECT_EQ(notice_at(temp.path(), 9526), std::nullopt);
  // The byte 0xff cannot occur in UTF-8, so the whole text is refused rather than returned in
  // part. The space after it also ends the hex escape.
  std::ofstream(notice_path(temp.path(), 9526), std::ios::binary) << "bad \xff text";
  EXPECT_EQ(notice_at(temp.path(), 9526), std::nullopt);

  auto at = time::parse_rfc3339("2026-01-02T03:04:05.120+00:00");
  ASSERT_TRUE(at);
  // An empty Result is a success. The fraction .120 keeps its three digits.
  EXPECT_EQ(notice_line(*at, {}),
            "2026-01-02T03:04:05.120+00:00: Agent configuration recovery completed.");
  EXPECT_EQ(notice_line(*at, fail(Error("inner").context("outer"))),
            "2026-01-02T03:04:05.120+00:00: Agent recovery needs attention: outer");
}

TEST(Probe, AnswersOnlyWhenSomethingListens) {
  LoopbackPort listening(true);
  // Both sockets are open at the same time, so they have different ports. This one is bound but
  // not listening, and a connection to it is refused.
  LoopbackPort silent(false);
  EXPECT_TRUE(port_answers(listening.port, 250ms));
  EXPECT_FALSE(port_answers(silent.port, 250ms));
}

}  // namespace
}  // namespace vantrel::lifecycle
