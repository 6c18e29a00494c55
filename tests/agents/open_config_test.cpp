// Showing an agent's configuration file: the default text application, the
// xdg-open fallback, and ".db" files revealed in the file manager.

#include <gtest/gtest.h>

#include "agents/agent_env.hpp"
#include "agents/detect.hpp"

namespace vantrel::agents {
namespace {

using test::AgentHome;
using vantrel::testing::fake_log;
using vantrel::testing::ScopedEnv;
using vantrel::testing::TempDir;
using vantrel::testing::wait_for_file;
using vantrel::testing::write_fake;
using vantrel::testing::write_file;

// The desktop's MIME associations and its session bus, all in `dir`. GIO
// reads its directories once per process: a second such environment in the
// same process would not be seen, so the second test skips itself (ctest
// runs every test in a process of its own).
struct Desktop {
  // Declared first because the paths below are built from it, and destroyed last, after the
  // variables that refer to it.
  TempDir dir;
  ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (dir / "system-data").string()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", (dir / "config").string()};
  ScopedEnv config_dirs{"XDG_CONFIG_DIRS", (dir / "system-config").string()};
  // With no desktop named, desktop-specific association lists play no part and the plain
  // mimeapps.list decides.
  ScopedEnv current_desktop{"XDG_CURRENT_DESKTOP", std::nullopt};
  // No socket exists at this path, so a call on the session bus fails instead of reaching the bus
  // of the user who runs the tests.
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()};
  ScopedEnv path{"PATH", (dir / "bin").string()};

  // Set when an earlier test of this process already showed GIO a desktop.
  bool stale = false;

  Desktop() {
    // Shared by all instances in the process. The first Desktop copies false into stale and then
    // sets the flag; a second one copies true. Setting it before the copy would mark even the
    // first as stale and skip both tests.
    static bool used = false;
    stale = used;
    used = true;
    std::filesystem::create_directories(dir / "bin");
  }
  std::filesystem::path bin(const std::string& name) const { return dir / "bin" / name; }
};

TEST(OpenConfigFile, DefaultTextApplicationGetsTheFile) {
  AgentHome home;
  Desktop desktop;
  if (desktop.stale)
    GTEST_SKIP() << "GIO keeps the desktop directories it saw first; run this test alone";
  const auto editor = desktop.dir / "editor";
  write_fake(editor);
  // The %f in Exec is replaced by the file's path, which is how the path ends up in the editor's
  // log. NoDisplay hides the entry from menus but leaves it usable for opening files.
  write_file(desktop.dir / "data/applications/vantrel-test-editor.desktop",
             "[Desktop Entry]\nType=Application\nName=Test Editor\nExec=" + editor.string() +
                 " %f\nMimeType=text/plain;\nNoDisplay=true\n");
  write_file(desktop.dir / "config/mimeapps.list",
             "[Default Applications]\ntext/plain=vantrel-test-editor.desktop\n");
  // This xdg-open would succeed if called, so its missing log at the end shows that the default
  // application was used without the fallback.
  write_fake(desktop.bin("xdg-open"));

  // Two different extensions, .toml and .json, have to reach the application registered for
  // text/plain, so the choice must not depend on the type guessed from the name.
  for (const std::string name : {".codex/config.toml", ".claude/settings.json"}) {
    write_file(home / name, "x");
    // Without this the second round would find the first round's log at once and compare the wrong
    // path. In the first round there is no file yet, which remove() accepts.
    std::filesystem::remove(editor.string() + ".log");
    ASSERT_TRUE(open_config_file(home / name)) << name;
    ASSERT_TRUE(wait_for_file(editor.string() + ".log")) << name;
    EXPECT_EQ(fake_log(editor), std::vector<std::string>{(home / name).string()});
  }
  EXPECT_EQ(fake_log(desktop.bin("xdg-open")), std::nullopt);
}

TEST(OpenConfigFile, WithoutADefaultXdgOpenGetsAnAbsolutePath) {
  AgentHome home;
  Desktop desktop;
  if (desktop.stale)
    GTEST_SKIP() << "GIO keeps the desktop directories it saw first; run this test alone";
  // Passed on as a relative name, the leading dash would look like an option to xdg-open. An
  // absolute path starts with a slash and avoids that.
  write_file(home / "-config.json", "{}");
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  write_fake(desktop.bin("xdg-open"));
  auto opened = open_config_file("-config.json");
  // The working directory belongs to the whole process, so it is put back before the assertion,
  // which would leave the function on failure.
  std::filesystem::current_path(old);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(fake_log(desktop.bin("xdg-open")),
            std::vector<std::string>{(home / "-config.json").string()});

  // A program that runs and fails gives the general message, while one that cannot be found, as
  // after the removal below, gives the system's own error text.
  write_fake(desktop.bin("xdg-open"), "exit 4");
  auto refused = open_config_file(home / "-config.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Could not open configuration file");

  std::filesystem::remove(desktop.bin("xdg-open"));
  auto missing = open_config_file(home / "-config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(OpenConfigFile, ChoosingTheFile) {
  AgentHome home;
  write_file(home / ".codex/config.toml", "");
  write_file(home / ".kilo/config.json", "{}");
  // Something does exist at this path, but a directory counts as a missing file, so the claude
  // case below expects "does not exist yet".
  std::filesystem::create_directories(home / ".claude/settings.json");  // not a regular file
  // The three differ in where their path comes from: an injection with a ~/ path, an injection
  // with a relative path, and a bare config_path without an injection.
  const std::vector<config::CustomAgent> custom = {
      {.injection =
           config::Injection{
               .templ = "opencode", .path = "~/.kilo/config.json", .api = "chat_completions"},
       .id = "custom-k",
       .name = "K",
       .command = "kilo"},
      {.injection =
           config::Injection{.templ = "opencode", .path = "rel.json", .api = "chat_completions"},
       .id = "custom-r",
       .name = "R",
       .command = "r"},
      {.config_path = "~/.kilo/config.json", .id = "custom-p", .name = "P", .command = "p"},
  };
  struct Case {
    std::string id;
    std::size_t index;
    std::string result;  // the path, or the message
  };
  // The index counts from zero. Codex has a file at 0 but none at 1, which is "unavailable",
  // whereas gemini's index 1 is known and merely absent from disk. custom-p is unavailable too,
  // although the file its config_path names exists. For custom-k the result is the canonical path,
  // with ~/ expanded and links resolved.
  for (const Case& c : std::initializer_list<Case>{
           {"codex", 0, (home / ".codex/config.toml").string()},
           {"codex", 1, "Configuration file is unavailable"},
           {"claude", 0, "Configuration file does not exist yet"},
           {"gemini", 1, "Configuration file does not exist yet"},
           {"fastclaw", 0, "Unknown agent"},
           {"custom-k", 0, std::filesystem::canonical(home / ".kilo/config.json").string()},
           {"custom-r", 0, "Use an absolute configuration path or ~/ path"},
           {"custom-p", 0, "Configuration file is unavailable"},
       }) {
    auto found = configuration_file(c.id, c.index, custom);
    EXPECT_EQ(found ? found->string() : found.error().message(), c.result)
        << c.id << " " << c.index;
  }
}

TEST(OpenConfigFile, DatabaseIsRevealedInTheFileManager) {
  AgentHome home;
  TempDir dir;
  ScopedEnv path("PATH", (dir / "bin").string());
  // The space in the directory name must appear as %20 in the file URI that the file manager
  // receives.
  const auto db = home / ".fastclaw dir/fastclaw.db";
  write_file(db, "");
  write_fake(dir / "bin" / "gdbus");
  write_fake(dir / "bin" / "xdg-open");

  ASSERT_TRUE(open_config_file(db));
  // The last two arguments are in GVariant text form, so their quotes belong to the values: an
  // array with one URI, then an empty string as the startup ID. The timeout is in seconds.
  EXPECT_EQ(fake_log(dir / "bin" / "gdbus"),
            (std::vector<std::string>{
                "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "--timeout", "10",
                "['file://" + home.path().string() + "/.fastclaw%20dir/fastclaw.db']", "''"}));
  EXPECT_EQ(fake_log(dir / "bin" / "xdg-open"), std::nullopt);

  // No file manager answers: the folder opens instead.
  write_fake(dir / "bin" / "gdbus", "exit 1");
  // The fallback receives the parent folder, not the database, so that no application opens the
  // database itself.
  ASSERT_TRUE(open_config_file(db));
  EXPECT_EQ(fake_log(dir / "bin" / "xdg-open"),
            std::vector<std::string>{db.parent_path().string()});

  // gdbus still exits with 1 from the step above, so now both ways fail and the error names the
  // file manager, not the configuration file.
  write_fake(dir / "bin" / "xdg-open", "exit 2");
  auto failed = open_config_file(db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Could not show the file in the file manager");
}

}  // namespace
}  // namespace vantrel::agents
