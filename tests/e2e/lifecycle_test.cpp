// Start-up, the gateway lock and the recovery watchdog of the real binary:
// one application per HOME and port, a watchdog that restores after a crash
// (and only when nothing answers on the port), and a restart in place that
// keeps the pid and leaves one watchdog.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/store.hpp"
#include "e2e/vantrel_process.hpp"
#include "lifecycle/lock.hpp"
#include "lifecycle/notice.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

constexpr const char* kCompleted =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+"
    "00:00: "
    "Agent configuration recovery completed\\.";

std::string link_target(const std::filesystem::path& link) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

TEST(StartUp, SecondStartOnTheSameHomeAndPortFailsAtTheLock) {
  TempHome home;
  VantrelProcess first(home.path(), {"--port", "0"});
  auto port = first.listening_port();
  ASSERT_TRUE(port) << first.standard_error();

  // Another writer changes the stored port meanwhile; the second instance
  // must leave it alone.
  {
    auto store = config::ConfigStore::open(home.path() / ".vantrel" / "vantrel.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->update([](config::AppConfig& c) { c.port = 1; }));
  }
  VantrelProcess second(home.path(), {"--port", std::to_string(*port)});
  EXPECT_EQ(second.wait_exit(30s), 1);
  EXPECT_EQ(second.standard_error(),
            "Failed to setup app: This Vantrel gateway is already running or recovering\n");
  EXPECT_TRUE(second.watchdogs().empty());
  auto store = config::ConfigStore::open(home.path() / ".vantrel" / "vantrel.db");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->read().port, 1);

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(10s), 0);
}

TEST(StartUp, WatchdogCommandLinesThatAreNotValidEndAtOnce) {
  const std::string alive = std::to_string(::getpid());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--vantrel-watchdog"},
           {"--vantrel-watchdog", alive},
           {"--vantrel-watchdog", "0", "9527"},
           {"--vantrel-watchdog", "1", "9527"},
           {"--vantrel-watchdog", "-5", "9527"},
           {"--vantrel-watchdog", "+7"},
           {"--vantrel-watchdog", "x", "9527"},
           {"--vantrel-watchdog", alive, "0"},
       }) {
    TempHome home;
    VantrelProcess process(home.path(), args);
    std::string line = fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(process.wait_exit(10s), 0) << line;
    EXPECT_EQ(process.standard_error(), "") << line;
    // No lock, no store, nothing: the data directory was never made.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".vantrel")) << line;
  }
  // Anywhere but first, the option is no watchdog: the application starts.
  TempHome home;
  VantrelProcess application(home.path(), {"--port", "0", "--vantrel-watchdog"});
  ASSERT_TRUE(application.listening_port()) << application.standard_error();
  EXPECT_EQ(application.watchdogs().size(), 1u);
  application.signal(SIGTERM);
  EXPECT_EQ(application.wait_exit(10s), 0);
}

TEST(Watchdog, HoldsNothingOfTheApplicationAndRecoversAfterAKill) {
  TempHome home;
  VantrelProcess vantrel(home.path(), {"--port", "0"});
  auto port = vantrel.listening_port();
  ASSERT_TRUE(port) << vantrel.standard_error();
  auto watchdogs = vantrel.watchdogs();
  ASSERT_EQ(watchdogs.size(), 1u);

  // Its descriptors: the null device on 0 to 2, and nothing of the
  // application's (no lock file, no socket).
  const std::filesystem::path fds = fmt::format("/proc/{}/fd", watchdogs[0]);
  for (int fd : {0, 1, 2}) EXPECT_EQ(link_target(fds / std::to_string(fd)), "/dev/null") << fd;
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    const std::string target = link_target(entry.path());
    EXPECT_THAT(target, ::testing::Not(::testing::HasSubstr("gateway-"))) << entry.path();
    EXPECT_THAT(target, ::testing::Not(::testing::HasSubstr("socket:"))) << entry.path();
    EXPECT_THAT(target, ::testing::Not(::testing::HasSubstr(".db"))) << entry.path();
  }
  // Its own session, away from the application's signals.
  EXPECT_EQ(::getsid(watchdogs[0]), watchdogs[0]);

  const auto notice = lifecycle::notice_path(home.path() / ".vantrel", *port);
  EXPECT_FALSE(std::filesystem::exists(notice));
  vantrel.signal(SIGKILL);
  ASSERT_TRUE(vantrel.wait_exit(10s));
  ASSERT_TRUE(vantrel.wait_for_watchdogs());
  auto line = lifecycle::notice_at(home.path() / ".vantrel", *port);
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, MatchesRegex(kCompleted));
  // The lock is free again.
  EXPECT_TRUE(lifecycle::lock_at(home.path() / ".vantrel", *port));
}

TEST(Watchdog, RecoversAfterANormalQuitToo) {
  TempHome home;
  VantrelProcess vantrel(home.path(), {"--port", "0"});
  auto port = vantrel.listening_port();
  ASSERT_TRUE(port) << vantrel.standard_error();
  vantrel.signal(SIGTERM);
  ASSERT_EQ(vantrel.wait_exit(10s), 0);
  ASSERT_TRUE(vantrel.wait_for_watchdogs());
  auto line = lifecycle::notice_at(home.path() / ".vantrel", *port);
  ASSERT_TRUE(line);
  EXPECT_THAT(*line, MatchesRegex(kCompleted));
}

TEST(Watchdog, RestoresNothingWhileSomethingAnswersOnThePort) {
  TempHome home;
  VantrelProcess vantrel(home.path(), {"--port", "0"});
  auto port = vantrel.listening_port();
  ASSERT_TRUE(port) << vantrel.standard_error();
  auto watchdogs = vantrel.watchdogs();
  ASSERT_EQ(watchdogs.size(), 1u);

  // Held still while the application dies and a listener takes its port.
  ::kill(watchdogs[0], SIGSTOP);
  vantrel.signal(SIGKILL);
  ASSERT_TRUE(vantrel.wait_exit(10s));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::kill(watchdogs[0], SIGCONT);

  ASSERT_TRUE(vantrel.wait_for_watchdogs());
  ::close(listener);
  EXPECT_FALSE(std::filesystem::exists(lifecycle::notice_path(home.path() / ".vantrel", *port)));
}

TEST(Restart, InPlaceKeepsThePidRetakesTheLockAndLeavesOneWatchdog) {
  TempHome home;
  const auto program = home.path() / "probe";
  std::filesystem::copy_file(LIFECYCLE_PROBE, program);
  const std::uint16_t port = unused_port();
  VantrelProcess probe(home.path(), {std::to_string(port)}, program.string());
  static const std::regex kReady(
      "ready pid=([0-9]+) watchdog=([0-9]+) inode=([0-9]+) generation=([0-9]+)\n");
  auto first = probe.wait_for_output(kReady);
  ASSERT_TRUE(first) << probe.standard_error();
  EXPECT_EQ((*first)[0], std::to_string(probe.pid()));
  EXPECT_EQ((*first)[3], "0");
  const pid_t first_watchdog = std::stoi((*first)[1]);
  EXPECT_EQ(probe.watchdogs(), std::vector<pid_t>{first_watchdog});

  // An update replaces the file while the old image runs.
  const auto update = home.path() / "probe.new";
  std::filesystem::copy_file(LIFECYCLE_PROBE, update);
  std::filesystem::permissions(update, std::filesystem::perms::owner_all);
  struct stat replaced {};
  ASSERT_EQ(::stat(update.c_str(), &replaced), 0);
  std::filesystem::rename(update, program);
  ASSERT_NE(std::to_string(replaced.st_ino), (*first)[2]);

  probe.signal(SIGUSR1);
  auto second = probe.wait_for_output(kReady);
  ASSERT_TRUE(second) << probe.standard_error();
  EXPECT_EQ((*second)[0], std::to_string(probe.pid()));
  EXPECT_EQ((*second)[2], std::to_string(replaced.st_ino));
  EXPECT_EQ((*second)[3], "1");
  const pid_t second_watchdog = std::stoi((*second)[1]);
  EXPECT_NE(second_watchdog, first_watchdog);
  EXPECT_EQ(probe.watchdogs(), std::vector<pid_t>{second_watchdog});
  // The old watchdog is gone (and was collected), so it restores nothing.
  EXPECT_NE(::kill(first_watchdog, 0), 0);
  // The new image holds the lock.
  auto attempt = lifecycle::lock_at(home.path() / ".vantrel", port);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().message(), lifecycle::kLockHeld);
  EXPECT_FALSE(
      std::filesystem::exists(home.path() / ".vantrel" / fmt::format("restored-{}", port)));

  // When it ends, its one watchdog recovers.
  probe.signal(SIGTERM);
  ASSERT_TRUE(probe.wait_exit(10s));
  ASSERT_TRUE(probe.wait_for_watchdogs());
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".vantrel" / fmt::format("restored-{}", port)));
}

}  // namespace
}  // namespace vantrel::testing
