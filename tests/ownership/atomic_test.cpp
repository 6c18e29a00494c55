/*
 * Checks that atomic() replaces a file as a whole: the new bytes go to a temporary file, which is
 * then renamed over the target. The tests look at what is left in the directory after success,
 * refused paths, a failed write, a failed rename and a kill. In each case the target must hold one
 * complete version, and apart from the kill no temporary file of its own may remain.
 */
#include "ownership/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <thread>

#include "support/temp_dir.hpp"

namespace vantrel::ownership {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Uses symlink_status so that a link is not followed, and masks the result down to the permission
// bits.
fs::perms permissions(const fs::path& p) {
  return fs::symlink_status(p).permissions() & fs::perms::mask;
}

TEST(Atomic, CreatesTheDirectoryAndAPrivateFile) {
  TempDir dir;
  fs::path target = dir / "a/b/settings.json";
  ASSERT_TRUE(atomic(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(permissions(target), fs::perms::owner_read | fs::perms::owner_write);
  // The exact listing shows that the temporary file is gone as well.
  EXPECT_EQ(dir.names(dir / "a/b"), std::vector<std::string>{"settings.json"});
}

TEST(Atomic, ReplacesAReadableFileWithAPrivateOne) {
  TempDir dir;
  fs::path target = dir / "config.toml";
  write_file(target, "old content that is longer");
  // Starts from a file that others can read, to show that the new one does not take over the old
  // mode.
  fs::permissions(target, fs::perms(0644));
  ASSERT_TRUE(atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(permissions(target), fs::perms(0600));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"config.toml"});
  // Empty content is valid and must leave an empty file, not count as nothing to write.
  ASSERT_TRUE(atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
}

TEST(Atomic, ReplacesASymbolicLinkAndLeavesItsTarget) {
  TempDir dir;
  write_file(dir / "real.json", "real");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  ASSERT_TRUE(atomic(dir / "link.json", "replaced"));
  // The rename replaces the link's own directory entry, so a regular file stands in its place and
  // the file it pointed to is untouched.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "link.json")));
  EXPECT_EQ(read_file(dir / "link.json"), "replaced");
  EXPECT_EQ(read_file(dir / "real.json"), "real");
}

TEST(Atomic, RefusesPathsWithoutAParentOrWithNul) {
  TempDir dir;
  // The explicit lengths 3 and 14 keep the embedded NUL. Without them the strings would end there
  // and name the valid paths "a" and "sub".
  for (const fs::path& bad : {fs::path(), fs::path("/"), dir / std::string("a\0b", 3),
                              dir / std::string("sub\0dir/x.json", 14)}) {
    auto written = atomic(bad, "x");
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error().message(), "Invalid configuration path");
  }
  // The check must come before any directory is created, or "sub" could be left behind.
  EXPECT_TRUE(dir.names().empty());
}

TEST(Atomic, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // A non-empty directory cannot be renamed over: the last step fails.
  fs::create_directories(dir / "target/inside");
  auto written = atomic(dir / "target", "bytes");
  ASSERT_FALSE(written);
  // One line means that the error carries no added context.
  EXPECT_EQ(written.error().lines().size(), 1u);
  EXPECT_TRUE(fs::is_directory(dir / "target/inside"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"target"});
}

TEST(Atomic, FailedWriteLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "settings.json";
  write_file(target, "original");
  // A file-size limit makes write() fail part way; done in a child so the
  // limit does not outlive the test.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal would kill the child. When it is ignored, write() fails with EFBIG
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against the 1 MiB written below, so the failure comes after some data could
    // already be in the temporary file.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto written = atomic(target, std::string(1 << 20, 'x'));
    // The child reports through its exit status, and _exit() keeps it from running the test
    // program's own cleanup.
    _exit(!written && written.error().message() == "File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "original");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"settings.json"});
}

TEST(Atomic, TemporaryNameChosenByTheCaller) {
  TempDir dir;
  fs::path target = dir / "agent.json";
  ASSERT_TRUE(atomic(target, "one", dir / "agent.vantrel-1.tmp"));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"agent.json"});
  // A name in use is not overwritten, nor removed: it is someone else's file.
  write_file(dir / "agent.vantrel-2.tmp", "theirs");
  auto written = atomic(target, "two", dir / "agent.vantrel-2.tmp");
  ASSERT_FALSE(written);
  // The temporary file must be created exclusively, so an existing name fails with EEXIST before
  // the target is touched.
  EXPECT_EQ(written.error().message(), "File exists");
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(read_file(dir / "agent.vantrel-2.tmp"), "theirs");
}

// A child rewrites a large file over and over and is killed at random
// moments: the file always holds one whole version. (A temporary file may be
// left behind by the kill; that is expected.)
TEST(Atomic, SigkillAtAnyMomentLeavesOneWholeVersion) {
  TempDir dir;
  fs::path target = dir / "big.json";
  // The versions differ in both letter and length, so a shortened or mixed file equals neither.
  const std::string versions[] = {std::string(3 << 20, 'a'), std::string((2 << 20) + 7, 'b')};
  ASSERT_TRUE(atomic(target, versions[0]));
  std::random_device seed_source;
  const unsigned seed = seed_source();
  // The seed is printed on failure, so the random choices of a run can be repeated.
  std::mt19937 random(seed);
  for (int round = 0; round < 12; ++round) {
    // The child sends one byte through this pipe for each finished replacement.
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      // Starts at 1 so that the first write brings in the other version than the one put there
      // before the loop.
      for (unsigned i = 1;; ++i) {
        if (!atomic(target, versions[i % 2])) _exit(1);
        char done = 'w';
        if (write(progress[1], &done, 1) != 1) _exit(1);
      }
    }
    // With the parent's copy of the write end closed, a child that exits early makes read() return
    // 0 instead of blocking.
    close(progress[1]);
    // Let the child finish a random number of writes, then kill it a random
    // time into the next one.
    const int writes = static_cast<int>(random() % 3);
    // Waits for 0, 1 or 2 finished replacements.
    for (int i = 0; i < writes; ++i) {
      char done;
      ASSERT_EQ(read(progress[0], &done, 1), 1);
    }
    // Less than 20 ms, so the kill can land at any stage of a replacement.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(progress[0]);
    // A child that left through _exit(1) because a replacement failed would be caught here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "seed " << seed;
    const std::string content = read_file(target);
    ASSERT_TRUE(content == versions[0] || content == versions[1])
        << "round " << round << ", seed " << seed << ": " << content.size() << " bytes";
    for (const auto& name : dir.names()) {
      if (name != "big.json") {
        EXPECT_TRUE(name.starts_with("big.json.") && name.ends_with(".tmp")) << name;
        // Clears the leftovers, so the next round starts with just the target.
        fs::remove(dir / name);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::ownership
