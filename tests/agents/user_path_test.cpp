// The login-shell probe and the executable search along its result.

#include "agents/user_path.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/fake_programs.hpp"

namespace vantrel::agents {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_fake;
using testing::write_file;

// A fake shell: `body` sees the flags in $1 and the probe command in $2.
std::string fake_shell(const TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path.string();
}

TEST(LoginShellProbe, OutputShapes) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> value;
  };
  for (const Case& c : std::initializer_list<Case>{
           // The real command, run by a real shell with a PATH of its own.
           {"real", "PATH=/x/bin:/y; export PATH; exec /bin/sh -c \"$2\"", "/x/bin:/y"},
           // A greeting without a newline before the probe's own newline.
           {"greeting", "printf 'Welcome!'; PATH=/g/bin; export PATH; exec /bin/sh -c \"$2\"",
            "/g/bin"},
           {"two markers",
            "printf '__VANTREL_PATH__/first\\r\\n\\n__VANTREL_PATH__/second\\r\\n\\n\\n'",
            "/second"},
           {"empty marker", "printf '\\n__VANTREL_PATH__\\n'", std::nullopt},
           {"no marker", "echo /usr/bin", std::nullopt},
           {"not UTF-8", "printf '\\n__VANTREL_PATH__/a\\377\\n'", std::nullopt},
           {"failing start-up", "printf '\\n__VANTREL_PATH__/still\\n'; exit 7", "/still"},
           // More than a pipe holds before the marker, and more than is kept.
           {"big",
            "/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' x; printf "
            "'\\n__VANTREL_PATH__/big\\n'",
            "/big"},
       }) {
    std::string shell = fake_shell(dir, "shell", c.body);
    EXPECT_EQ(probe_login_shell(shell, "-ilc", 30s), c.value) << c.name;
  }
}

TEST(LoginShellProbe, HangIsKilledAndTheNextFlagsTried) {
  TempDir dir;
  std::string shell = fake_shell(dir, "shell",
                                 "echo $$ >> '" + (dir / "pids").string() +
                                     "'\n"
                                     "case \"$1\" in -ilc) /bin/sleep 60;; esac\n"
                                     "printf '\\n__VANTREL_PATH__/login\\n'");
  EXPECT_EQ(compute_search_path(shell, "/own:/bin", 300ms), "/login:/own:/bin");

  std::string hung = fake_shell(dir, "hung", "/bin/sleep 60");
  EXPECT_EQ(compute_search_path(hung, "/own", 300ms), "/own:/own");
  EXPECT_EQ(compute_search_path(std::string("/nonexistent/shell"), "/own", 300ms), "/own:/own");
}

TEST(LoginShellProbe, EmptyValueFallsBackToLoginFlags) {
  TempDir dir;
  std::string shell = fake_shell(dir, "shell",
                                 "case \"$1\" in -ilc) printf '\\n__VANTREL_PATH__\\n';; "
                                 "-lc) printf '\\n__VANTREL_PATH__/from-lc\\n';; esac");
  EXPECT_EQ(compute_search_path(shell, "", 30s), "/from-lc");
}

TEST(LoginShellProbe, BackgroundChildHoldingThePipeDoesNotHoldTheProbe) {
  TempDir dir;
  std::string shell = fake_shell(dir, "shell",
                                 "/bin/sleep 60 & echo \"$!\" > '" + (dir / "child").string() +
                                     "'\nprintf '\\n__VANTREL_PATH__/bg\\n'");
  // Were the probe to wait for the pipe to close, it would reach its limit
  // and give no value.
  EXPECT_EQ(probe_login_shell(shell, "-ilc", 30s), "/bg");
  pid_t child = std::atoi(testing::read_file(dir / "child").c_str());
  if (child > 0) ::kill(child, SIGKILL);
}

TEST(LoginShellProbe, FishJoinsItsListItself) {
  TempDir dir;
  // Answers only the fish form of the command.
  std::string fish = fake_shell(
      dir, "fish",
      "case \"$2\" in *'(string join : $PATH)'*) printf '\\n__VANTREL_PATH__/fish/bin\\n';; esac");
  EXPECT_EQ(probe_login_shell(fish, "-ilc", 30s), "/fish/bin");
  EXPECT_EQ(probe_command("/usr/bin/fish"),
            "printf '\\n__VANTREL_PATH__%s\\n' (string join : $PATH)");
  EXPECT_EQ(probe_command("/bin/zsh"), "printf '\\n__VANTREL_PATH__%s\\n' \"$PATH\"");
  EXPECT_EQ(probe_command("/bin/zsh").size(), 39u);
}

TEST(LoginShellProbe, NoShellMeansBinSh) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv env_file("ENV", std::nullopt);
  // /bin/sh answers with whatever its start-up files set; the process's own
  // entries follow.
  std::string path = compute_search_path(std::nullopt, "/own/bin", 30s);
  EXPECT_TRUE(path.starts_with("/")) << path;
  EXPECT_TRUE(path.ends_with(":/own/bin")) << path;
  EXPECT_NE(path, "/own/bin:/own/bin") << "the probe itself gave nothing";
}

TEST(ExecutableSearch, AlongTheSearchPath) {
  TempDir dir;
  const auto a = dir / "a";
  const auto b = dir / "b";
  const auto c = dir / "c";
  std::filesystem::create_directories(a / "tool");  // a directory named like it
  write_file(b / "plain", "", 0644);                // no execute bit
  write_fake(b / "tool");
  write_fake(c / "tool");
  write_fake(c / "plain");
  write_fake(c / "target");
  std::filesystem::create_symlink(c / "target", a / "link");
  write_fake(dir / "rel" / "only-relative");

  // Relative entries ("", ".", "rel") are never searched, wherever we are.
  const std::string search = "rel::.:" + a.string() + ":" + b.string() + ":" + c.string();
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  struct Case {
    std::string executable;
    std::optional<std::string> found;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"tool", (b / "tool").string()},    // the earlier directory wins
           {"plain", (c / "plain").string()},  // non-executables passed over
           {"link", (a / "link").string()},    // the link's own path
           {"only-relative", std::nullopt},
           {"./rel/only-relative", std::nullopt},
           {"rel/only-relative", std::nullopt},
           {(c / "tool").string(), (c / "tool").string()},  // absolute: as is
           {(b / "plain").string(), std::nullopt},
           {(a / "tool").string(), std::nullopt},
           {"", std::nullopt},
           {std::string("tool\0x", 6), std::nullopt},
           {"missing", std::nullopt},
       }) {
    EXPECT_EQ(executable_path_in(k.executable, search), k.found) << k.executable;
  }
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace vantrel::agents
