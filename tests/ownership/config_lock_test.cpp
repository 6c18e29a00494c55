#include "ownership/config_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace vantrel::ownership {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Polls `holds` until it is true; fails the test after a generous bound so a
// broken lock shows as a failure rather than a hang.
template <typename Condition>
bool eventually(Condition holds) {
  for (int i = 0; i < 20000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Whether thread `tid` of this process is asleep (blocked, here: waiting for
// the lock).
bool thread_sleeps(pid_t tid) {
  std::string stat = read_file(fs::path("/proc/self/task") / std::to_string(tid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Whether process `pid` waits for a flock, as /proc/locks lists it.
bool waits_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(ConfigLock, CreatesAnEmptyLockFileThatStays) {
  TempDir home;
  {
    auto lock = config_lock(home / "nested/home");
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(lock->path(), home / "nested/home/.vantrel/agent-config.lock");
  }
  fs::path file = home / "nested/home/.vantrel/agent-config.lock";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_TRUE(config_lock(home / "nested/home"));
  EXPECT_TRUE(fs::exists(file));
}

TEST(ConfigLock, SecondCallInTheProcessWaitsForTheFirst) {
  TempDir home;
  auto first = config_lock(home.path());
  ASSERT_TRUE(first);
  std::atomic<pid_t> waiter_tid{0};
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  std::thread waiter([&] {
    waiter_tid = static_cast<pid_t>(syscall(SYS_gettid));
    auto second = config_lock(home.path());
    saw_release = second.has_value() && released.load();
  });
  ASSERT_TRUE(eventually([&] { return waiter_tid != 0 && thread_sleeps(waiter_tid); }));
  released = true;
  { auto drop = std::move(*first); }
  waiter.join();
  EXPECT_TRUE(saw_release);
}

TEST(ConfigLock, MovedHandleKeepsTheLock) {
  TempDir home;
  auto first = config_lock(home.path());
  ASSERT_TRUE(first);
  ConfigLock moved = std::move(*first);
  int fd = open((home / ".vantrel/agent-config.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  moved = std::move(moved);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  { auto drop = std::move(moved); }
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST(ConfigLock, AnotherProcessWaitsUntilRelease) {
  TempDir home;
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  // The child is forked before this process takes the lock: it asks for the
  // lock only when told to, while the parent holds it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    auto lock = config_lock(home.path());
    c = lock ? 'L' : 'E';
    if (write(done[1], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  close(go[0]);
  close(done[1]);
  auto held = config_lock(home.path());
  ASSERT_TRUE(held);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_TRUE(eventually([&] { return waits_for_flock(child); }));
  EXPECT_FALSE(readable(done[0]));
  { auto drop = std::move(*held); }
  char c = 0;
  ASSERT_EQ(read(done[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(go[1]);
  close(done[0]);
}

TEST(ConfigLock, AChildStartedUnderTheLockDoesNotKeepIt) {
  TempDir home;
  int child_stdin[2];
  ASSERT_EQ(pipe2(child_stdin, O_CLOEXEC), 0);
  // Closed by the child's exec: end of file on it means the child runs cat.
  int exec_done[2];
  ASSERT_EQ(pipe2(exec_done, O_CLOEXEC), 0);
  pid_t child;
  {
    auto lock = config_lock(home.path());
    ASSERT_TRUE(lock);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(child_stdin[0], 0);
      execl("/bin/cat", "cat", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(exec_done[1]);
    char c;
    ASSERT_EQ(read(exec_done[0], &c, 1), 0);
    close(exec_done[0]);
  }
  // The child (cat, waiting on its input) still runs; the lock is free.
  int fd = open((home / ".vantrel/agent-config.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  EXPECT_TRUE(config_lock(home.path()));
  close(child_stdin[1]);
  close(child_stdin[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ConfigLock, ErrorsOfTheSystemPassThrough) {
  TempDir home;
  testing::write_file(home / "file", "x");
  auto lock = config_lock(home / "file");  // the data directory cannot be made under a file
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().lines().size(), 1u);
  EXPECT_EQ(lock.error().message(), "Not a directory");
}

}  // namespace
}  // namespace vantrel::ownership
