// Starting an agent in a terminal: the quoting, the script, the terminal
// hand-off and its failures; and the prompt arguments of one-shot runs.

#include "agents/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/agent_env.hpp"
#include "platform/user_dirs.hpp"

namespace vantrel::agents {
namespace {

using test::AgentHome;
using vantrel::testing::fake_log;
using vantrel::testing::read_file;
using vantrel::testing::ScopedEnv;
using vantrel::testing::TempDir;
using vantrel::testing::wait_for_file;
using vantrel::testing::write_fake;

// Single quotes cannot be escaped inside single quotes, so a quote in the text closes the string,
// adds an escaped quote and opens it again: O'Brien becomes 'O'\''Brien'.
TEST(LaunchQuoting, CommandLinesAndScript) {
  EXPECT_EQ(terminal_command("/usr/local/bin/codex"), "exec '/usr/local/bin/codex'");
  EXPECT_EQ(terminal_command("/opt/O'Brien/x"), "exec '/opt/O'\\''Brien/x'");
  EXPECT_EQ(argument_suffix({}), "");
  // Within single quotes the shell leaves $, backslash and double quotes as they are, so $HOME
  // reaches the agent unexpanded. The result starts with a space, so it can be appended directly
  // to terminal_command().
  EXPECT_EQ(argument_suffix({"a b", "$HOME \\ \"q\"", "O'Brien"}),
            " 'a b' '$HOME \\ \"q\"' 'O'\\''Brien'");
  // The finished command is quoted a second time as the argument of -c, which turns its inner
  // quotes into '\''. The rm has to stand before the exec, because exec replaces the shell and no
  // later line would run.
  EXPECT_EQ(launch_script("/bin/zsh", terminal_command("/usr/local/bin/codex")),
            "#!/bin/sh\nrm -f -- \"$0\"\n"
            "exec '/bin/zsh' '-l' '-c' 'exec '\\''/usr/local/bin/codex'\\'''\n");

  {
    ScopedEnv shell("SHELL", std::nullopt);
    EXPECT_EQ(launch_shell(), platform::fallback_shell());
  }
  {
    ScopedEnv shell("SHELL", "/usr/bin/fish");
    EXPECT_EQ(launch_shell(), "/usr/bin/fish");
  }
}

TEST(LaunchQuoting, PromptArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> result;
  };
  // An argument list without the placeholder gets the prompt appended as its last argument. A
  // placeholder is replaced wherever it occurs within one argument, twice in
  // "a={prompt};b={prompt}", but one split over two arguments does not count, so that list grows
  // from two entries to three.
  for (const Case& c : std::initializer_list<Case>{
           {{"exec", "{prompt}"}, {"exec", "P"}},
           {{"--once"}, {"--once", "P"}},
           {{}, {"P"}},
           {{"a={prompt};b={prompt}"}, {"a=P;b=P"}},
           {{"{prompt", "prompt}"}, {"{prompt", "prompt}", "P"}},
       }) {
    EXPECT_EQ(prompt_args(c.args, "P"), c.result) << c.args.size();
  }
  // The prompt is inserted, never searched again for the placeholder.
  EXPECT_EQ(prompt_args({"{prompt}"}, "{prompt}"), std::vector<std::string>{"{prompt}"});

  struct Default {
    std::string path;
    std::vector<std::string> args;
  };
  // The defaults depend on the last component of the path and on its case: /usr/bin/codex has
  // them, /x/Codex does not. An empty result still works with prompt_args(), which then passes the
  // prompt alone.
  for (const Default& d : std::initializer_list<Default>{
           {"/usr/bin/codex", {"exec", "{prompt}"}},
           {"/x/claude", {"-p", "{prompt}"}},
           {"gemini", {"-p", "{prompt}"}},
           {"/x/openclaw", {"agent", "-m", "{prompt}"}},
           {"/x/hermes", {"-z", "{prompt}"}},
           {"/x/Codex", {}},
           {"/x/kimi", {}},
           {"/", {}},
       }) {
    EXPECT_EQ(default_prompt_args(d.path), d.args) << d.path;
  }
}

// A runtime directory and fake terminals, none of the machine's own.
struct Desktop {
  // Must stay the first member: the initializers below build their values from it, and members are
  // initialized in declaration order. It is also destroyed last, after the environment overrides
  // that point into it.
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
  ScopedEnv path{"PATH", (dir / "bin").string()};
  // Names a program that this fixture does not create. A test that wants a terminal which starts
  // and then refuses writes it itself; elsewhere the preferred terminal is simply missing.
  ScopedEnv terminal{"TERMINAL", (dir / "bin" / "refusing").string()};
  ScopedEnv shell{"SHELL", "/bin/sh"};
  Desktop() {
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    std::filesystem::create_directories(dir / "bin");
    // The script removes itself with the rm of the PATH it inherits.
    std::filesystem::create_symlink("/bin/rm", dir / "bin" / "rm");
  }
  // Lists whatever is in the runtime directory, not just names that look like launch scripts, so
  // an empty result means that nothing at all was left there.
  std::vector<std::filesystem::path> scripts() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "run"))
      found.push_back(entry.path());
    return found;
  }
};

TEST(Launch, TerminalRunsTheScriptWhichStartsTheAgentAndDeletesItself) {
  AgentHome home;
  Desktop desktop;
  // The preferred terminal fails with status 3, which forces the launch on to x-terminal-emulator.
  // Both logs are compared below to show that the two were given the same script.
  write_fake(desktop.dir / "bin" / "refusing", "exit 3");
  // Keeps a copy of the script and its mode, then runs it as a terminal would.
  write_fake(desktop.dir / "bin" / "x-terminal-emulator",
             "/usr/bin/stat -c %a \"$2\" > '" + (desktop.dir / "mode").string() +
                 "'\n/bin/cp \"$2\" '" + (desktop.dir / "copy").string() + "'\nexec \"$2\"");
  // The space in the directory name makes the launch fail if the agent's path is not quoted at
  // both levels.
  const auto agent = desktop.dir / "agent dir" / "agent";
  write_fake(agent);

  auto launched = launch_executable(agent.string(), {"a b", "O'Brien", "$HOME"});
  ASSERT_TRUE(launched) << launched.error().chain();
  // The agent runs in another process, so its log appears some time after the launch returns, and
  // may exist before its arguments are complete. The loop below therefore polls up to 3000 times
  // with 10 ms between, about 30 seconds.
  ASSERT_TRUE(wait_for_file(agent.string() + ".log"));
  // The agent's last argument ends its log line; wait for the whole of it.
  for (int i = 0; i < 3000 && fake_log(agent)->size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fake_log(agent), (std::vector<std::string>{"a b", "O'Brien", "$HOME"}));

  auto terminal_args = fake_log(desktop.dir / "bin" / "x-terminal-emulator");
  ASSERT_TRUE(terminal_args);
  // Fatal on purpose: the lines below index both elements.
  ASSERT_EQ(terminal_args->size(), 2u);
  EXPECT_EQ((*terminal_args)[0], "-e");
  const std::filesystem::path script = (*terminal_args)[1];
  EXPECT_EQ(script.parent_path(), desktop.dir / "run");
  EXPECT_TRUE(script.filename().string().starts_with("vantrel-launch-"));
  EXPECT_EQ(script.extension(), ".command");
  EXPECT_EQ(fake_log(desktop.dir / "bin" / "refusing"),
            (std::vector<std::string>{"-e", script.string()}));
  // The mode and the copy were taken by the fake terminal before it ran the script, since the
  // script is gone by the time the test could look at it.
  EXPECT_EQ(read_file(desktop.dir / "mode"), "700\n");
  EXPECT_EQ(read_file(desktop.dir / "copy"),
            launch_script("/bin/sh", terminal_command(agent.string()) +
                                         argument_suffix({"a b", "O'Brien", "$HOME"})));
  // No wait is needed here: the script deletes itself before it starts the agent, and the agent's
  // log has already been read.
  EXPECT_FALSE(std::filesystem::exists(script));
}

// The PATH holds just the rm link and TERMINAL names a missing program, so there is nothing to
// open. /bin/true exists, which leaves the terminal as the sole reason for the failure.
TEST(Launch, NoTerminalRemovesTheScript) {
  AgentHome home;
  Desktop desktop;
  auto launched = launch_executable("/bin/true", {});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(), "Could not open terminal");
  EXPECT_TRUE(desktop.scripts().empty());
}

TEST(Launch, RefusalsWriteNothing) {
  AgentHome home;
  Desktop desktop;
  // A working terminal is in place, so a refusal cannot come from its absence, and its missing log
  // at the end proves that it was never started.
  write_fake(desktop.dir / "bin" / "x-terminal-emulator");
  home.install("claude");
  config::CustomAgent missing{.id = "custom-m", .name = "M", .command = "not-installed"};
  // The explicit length 3 keeps the NUL in the string; built from the literal alone it would end
  // after "a". The command is the installed claude, so the argument is what gets refused: program
  // arguments end at their first NUL and could not carry it.
  config::CustomAgent with_nul{
      .args = {std::string("a\0b", 3)}, .id = "custom-n", .name = "N", .command = "claude"};

  struct Case {
    std::string id;
    std::string message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"nobody", "Agent not found"},
           {"fastclaw", "Agent not found"},
           {"codex", "Agent executable not found"},
           {"custom-m", "Agent executable not found"},
           {"custom-n", "Agent command contains a NUL character"},
       }) {
    auto launched = launch(c.id, {missing, with_nul});
    ASSERT_FALSE(launched) << c.id;
    EXPECT_EQ(launched.error().message(), c.message) << c.id;
  }
  EXPECT_TRUE(desktop.scripts().empty());
  EXPECT_EQ(fake_log(desktop.dir / "bin" / "x-terminal-emulator"), std::nullopt);
}

TEST(Launch, BuiltInAgentStartsWithoutArguments) {
  AgentHome home;
  Desktop desktop;
  // This terminal copies the script without running it, so the test can read the text and the
  // agent is not started.
  write_fake(desktop.dir / "bin" / "x-terminal-emulator",
             "/bin/cp \"$2\" '" + (desktop.dir / "copy").string() + "'");
  auto claude = home.install("claude");
  // A custom agent's arguments never reach a built-in one.
  config::CustomAgent other{.args = {"--x"}, .id = "custom-c", .name = "C", .command = "claude"};
  ASSERT_TRUE(launch("claude", {other}));
  std::string script = read_file(desktop.dir / "copy");
  // The agent's quoted path must be followed directly by the closing quotes and the newline. An
  // argument such as --x would stand between them and break the match.
  EXPECT_TRUE(script.ends_with("'-c' 'exec '\\''" + claude.string() + "'\\'''\n")) << script;
}

}  // namespace
}  // namespace vantrel::agents
