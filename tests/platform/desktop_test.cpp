// The desktop stand-ins: the user's runtime directory, the login shell from
// the password database, and terminals tried in order.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fake_programs.hpp"
#include "platform/opener.hpp"
#include "platform/terminal.hpp"
#include "platform/user_dirs.hpp"

namespace vantrel::platform {
namespace {

using testing::fake_log;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_fake;

// The runtime directory is taken only when its path is absolute and it exists with access for its
// owner alone; otherwise an absolute TMPDIR is used, and /tmp last.
TEST(UserDirs, RuntimeDirectoryOnlyWhenPrivate) {
  TempDir dir;
  std::filesystem::create_directories(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  // Never created, so the cases also show that TMPDIR needn't exist to be chosen.
  const std::string tmp = (dir / "tmp").string();

  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {(dir / "private").string(), tmp, (dir / "private").string()},
           {(dir / "shared").string(), tmp, tmp},
           {(dir / "missing").string(), tmp, tmp},
           {"relative/run", tmp, tmp},
           {std::nullopt, tmp, tmp},
           {std::nullopt, "relative/tmp", "/tmp"},
           {std::nullopt, std::nullopt, "/tmp"},
       }) {
    // Both guards end with each round, so no case sees the variables of the one before.
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(user_temp_dir(), c.expected)
        << c.runtime.value_or("(unset)") << " " << c.tmpdir.value_or("(unset)");
  }
}

TEST(UserDirs, FallbackShellIsThePasswdShell) {
  const passwd* entry = ::getpwuid(::getuid());
  std::string expected =
      entry && entry->pw_shell && entry->pw_shell[0] ? entry->pw_shell : "/bin/sh";
  // A value unlike the expected shell shows that SHELL isn't consulted.
  ScopedEnv shell("SHELL", "/somewhere/else");
  EXPECT_EQ(fallback_shell(), expected);
}

TEST(Terminal, CandidatesGiveWayUntilOneStarts) {
  TempDir dir;
  // With only the fakes on PATH, no terminal installed on the machine can open during the test.
  ScopedEnv path("PATH", (dir / "bin").string());
  ScopedEnv terminal("TERMINAL", (dir / "bin" / "chosen").string());
  // The fake logs its arguments before it exits with 3, so its log proves that TERMINAL was tried
  // first.
  write_fake(dir / "bin" / "chosen", "exit 3");  // refuses at once
  // xdg-terminal-exec is missing; x-terminal-emulator starts.
  write_fake(dir / "bin" / "x-terminal-emulator");
  write_fake(dir / "bin" / "gnome-terminal");

  ASSERT_TRUE(open_in_terminal("/run/script.command"));
  // The logs are read without waiting, so each program tried must have written its own by the time
  // open_in_terminal() returns.
  EXPECT_EQ(fake_log(dir / "bin" / "chosen"),
            (std::vector<std::string>{"-e", "/run/script.command"}));
  EXPECT_EQ(fake_log(dir / "bin" / "x-terminal-emulator"),
            (std::vector<std::string>{"-e", "/run/script.command"}));
  // No log at all means the fake never ran: the search stops at the first terminal that starts.
  EXPECT_EQ(fake_log(dir / "bin" / "gnome-terminal"), std::nullopt);
}

TEST(Terminal, EachKnownTerminalWithItsOwnFlag) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"xdg-terminal-exec", {"/s"}},
           {"gnome-terminal", {"--", "/s"}},
           {"konsole", {"-e", "/s"}},
           {"xfce4-terminal", {"-x", "/s"}},
           {"xterm", {"-e", "/s"}},
       }) {
    // A fresh directory for each case leaves this program as the only candidate that can be found.
    TempDir dir;
    ScopedEnv path("PATH", (dir / "bin").string());
    // Unset, because a terminal named here would be tried before the one under test.
    ScopedEnv terminal("TERMINAL", std::nullopt);
    write_fake(dir / "bin" / c.program);
    ASSERT_TRUE(open_in_terminal("/s")) << c.program;
    EXPECT_EQ(fake_log(dir / "bin" / c.program), c.args) << c.program;
  }
}

TEST(Terminal, NoneStartsIsAnError) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "bin").string());
  ScopedEnv terminal("TERMINAL", std::nullopt);
  // Found and started, but an immediate exit with a failure code doesn't count as an open
  // terminal; the log below shows it was tried.
  write_fake(dir / "bin" / "xterm", "exit 1");
  auto opened = open_in_terminal("/s");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Could not open terminal");
  EXPECT_EQ(fake_log(dir / "bin" / "xterm"), (std::vector<std::string>{"-e", "/s"}));
}

TEST(Opener, FileUriEscapesEverythingButPlainPathCharacters) {
  EXPECT_EQ(file_uri("/home/u/.config/a-b_c~/x.json"), "file:///home/u/.config/a-b_c~/x.json");
  // Each escaped character becomes a percent sign and two uppercase hex digits: the space is %20,
  // the backslash %5C and the percent sign itself %25. Slashes stay, as they separate components.
  EXPECT_EQ(file_uri("/a b/it's\\\"%.db"), "file:///a%20b/it%27s%5C%22%25.db");
}

}  // namespace
}  // namespace vantrel::platform
