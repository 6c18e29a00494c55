/*
 * Tests what happens to agent files when a gateway stops. `restore_gateway_at` takes a port and a
 * home, first checks the agents that belong to the port, then restores them, and also resets
 * models left over from a gateway in files that no journal covers. Most tests compare a dump of
 * the home from before with one from after, because a refusal must change nothing and a success
 * must leave only the user's own text. The first tests cover the restore of a single agent and the
 * question of which port owns a file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent_adapters/paths.hpp"
#include "agent_adapters/seeded_home.hpp"
#include "agents/connect.hpp"
#include "agents/legacy.hpp"
#include "agents/restore.hpp"
#include "agents_home.hpp"
#include "custom_agents/custom_agents.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"
#include "ownership/journal.hpp"

namespace vantrel::agents {
namespace {

using namespace test;
using ::testing::HasSubstr;

// Gives "ok" or the exact error text. It sits in the unnamed namespace, so it does not clash with
// the function of the same name in the connect tests if both are linked into one program.
std::string message(const Result<void>& r) {
  return r ? "ok" : r.error().message();
}

// Files the restore may leave behind: the lock, and the registry of custom
// injections (it only grows).
std::string dump_files(const fs::path& home) {
  std::string out;
  for (const auto& [name, bytes] : snapshot(home)) {
    // The second prefix has no slash, so every path that starts with `.fastclaw` is left out, not
    // just the files in that directory.
    if (name.starts_with(".vantrel/") || name.starts_with(".fastclaw")) continue;
    out += "=== " + name + "\n" + bytes + "\n";
  }
  return out;
}

TEST(RestoreOne, LegacyBackupWithoutJournal) {
  TempHome home;
  const fs::path settings = home.path() / ".claude/settings.json";
  // With neither a journal nor a backup there is nothing to go back to, and that is an error for a
  // single agent.
  EXPECT_EQ(message(restore_for_gateway("claude", 9527)), "No Vantrel backup exists for claude");

  write_file(settings, R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9527"}})");
  write_file(legacy_backup_path(settings), "{\"mine\": 1}\n");
  // There is no journal, so the backup is put back whole, byte for byte, and is then removed.
  ASSERT_EQ(message(restore_at("claude", home.path())), "ok");
  EXPECT_EQ(read_file(settings), "{\"mine\": 1}\n");
  EXPECT_FALSE(fs::exists(legacy_backup_path(settings)));

  // An empty backup stands for a file that did not exist.
  write_file(legacy_backup_path(settings), "");
  ASSERT_EQ(message(restore_at("claude", home.path())), "ok");
  EXPECT_EQ(dump(home.path()), "");
}

TEST(RestoreOne, OwnedByReadsJournalsAndEndpoints) {
  TempHome home;
  const fs::path settings = home.path() / ".claude/settings.json";
  write_file(settings, R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:9527"}})");
  EXPECT_TRUE(owned_by("claude", 9527));
  EXPECT_FALSE(owned_by("claude", 9526));

  // A journal of another port on a file that points at that port.
  write_file(settings, R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9526"}})");
  ASSERT_TRUE(
      ownership::record_with_models(settings, 9526, std::nullopt, read_file(settings).value(), {}));
  EXPECT_FALSE(owned_by("claude", 9527));
  EXPECT_TRUE(owned_by("claude", 9526));
}

// A home with codex, claude and grok connected on 9527. `h` is built from `home`, so their order
// matters.
struct Connected {
  TempHome home;
  fs::path h = home.path();
  std::string before;

  Connected() {
    write_file(h / ".codex/config.toml", fixture("codex.toml"));
    write_file(h / ".claude/settings.json", fixture("claude_settings.json"));
    write_file(h / ".grok/config.toml", "# grok\n[ui]\ncompact = true\n");
    // Taken after the user's files are written and before the first connect; this is the state
    // that a full restore must reach.
    before = dump_files(h);
    for (std::string_view agent : {"codex", "claude", "grok"}) {
      // Uses EXPECT because the fatal ASSERT macros return from the function, which does not
      // compile in a constructor.
      EXPECT_EQ(message(inject_agent({}, agent, 9527, "r1", kCatalog)), "ok") << agent;
    }
  }
};

TEST(GatewayRestore, NothingConnectedWritesNothing) {
  TempHome home;
  write_file(home.path() / ".claude/settings.json", fixture("claude_settings.json"));
  write_file(home.path() / ".codex/config.toml", fixture("codex.toml"));
  const std::string before = dump_files(home.path());
  ASSERT_EQ(message(restore_gateway_at(9527, home.path())), "ok");
  EXPECT_EQ(dump_files(home.path()), before);
}

TEST(GatewayRestore, RestoresEveryAgentOfThePortAndLeavesOthers) {
  Connected c;
  // An agent of another instance stays connected.
  ASSERT_EQ(message(inject_agent({}, "kimi", 9526, "r1", kCatalog)), "ok");
  const std::string kimi = read_file(c.h / ".kimi-code/config.toml").value();

  ASSERT_EQ(message(restore_gateway_at(9527, c.h)), "ok");
  EXPECT_EQ(read_file(c.h / ".kimi-code/config.toml"), kimi);
  // Kimi is still connected on 9526 and was not there when `before` was taken. Its file, journal
  // and backup are removed by hand, so that the rest of the home can be compared with that state.
  fs::remove(c.h / ".kimi-code/config.toml");
  fs::remove(ownership::journal_path(c.h / ".kimi-code/config.toml"));
  fs::remove(agent_adapters::backup_path(c.h / ".kimi-code/config.toml"));
  EXPECT_EQ(dump_files(c.h), c.before);
}

TEST(GatewayRestore, RefusalChangesNoFile) {
  Connected c;
  // An edit that points the file at the gateway again, in a way the restore
  // cannot undo.
  auto codex = read_file(c.h / ".codex/config.toml").value();
  codex.replace(codex.find("http://127.0.0.1:9527/v1"), 24, "http://localhost:9527/mine");
  write_file(c.h / ".codex/config.toml", codex);
  // Grok gets an edit of the same kind, so two agents stand in the way and the error shows which
  // one is checked first.
  auto grok = read_file(c.h / ".grok/config.toml").value();
  grok += "\n[extra]\nurl = \"http://localhost:9527/x\"\n";
  write_file(c.h / ".grok/config.toml", grok);
  const std::string connected = dump(c.h);

  // Codex is checked before grok, and nothing is restored.
  auto refused = restore_gateway_at(9527, c.h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Cannot restore codex; gateway remains running");
  // Claude was not edited and could have been restored, yet its file is unchanged too. All agents
  // are checked before the first write, since a partial restore would cut off some agents while
  // the gateway keeps running.
  EXPECT_EQ(dump(c.h), connected);
}

TEST(GatewayRestore, FileThatPointsHereWithoutOurJournal) {
  TempHome home;
  const fs::path settings = home.path() / ".claude/settings.json";
  write_file(settings, R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9527"}})");
  // The file points at 9527 but the journal names 9526, so neither port can claim it without
  // doubt. Codex below is connected normally, and the last check shows that it is not restored
  // either.
  ASSERT_TRUE(ownership::record_with_models(settings, 9526, std::nullopt, "{}", {}));
  ASSERT_EQ(message(inject_agent({}, "codex", 9527, "r1", kCatalog)), "ok");
  const std::string connected = dump(home.path());
  EXPECT_EQ(message(restore_gateway_at(9527, home.path())),
            "claude has a legacy or conflicting gateway configuration. Reconnect it once to create "
            "a safe ownership "
            "record before stopping.");
  EXPECT_EQ(dump(home.path()), connected);
}

TEST(GatewayRestore, CustomInjectionsAndFastClaw) {
  TempHome home;
  const fs::path h = home.path();
  agent_adapters::test::make_fastclaw(h / ".fastclaw/fastclaw.db");
  ASSERT_EQ(message(inject_agent({}, "fastclaw", 9527, "r1", kCatalog)), "ok");
  // FastClaw keeps its settings in a database, so the tests ask for the port in use instead of
  // comparing text.
  ASSERT_TRUE(fastclaw_adapter::uses_port(h / ".fastclaw/fastclaw.db", 9527));
  const std::vector<config::CustomAgent> custom = {
      {.injection = config::Injection{"hermes", "~/tools/h.yaml", "chat_completions"},
       .id = "custom-h",
       .name = "H",
       .command = "h"}};
  write_file(h / "tools/h.yaml", "# mine\nname: x\n");
  ASSERT_EQ(message(inject_agent(custom, "custom-h", 9527, "r1", kCatalog)), "ok");
  EXPECT_TRUE(owned_by("fastclaw", 9527));

  // The list of custom agents is not passed here, so the restore has to find the injection into
  // `h.yaml` from what the connect left in the home.
  ASSERT_EQ(message(restore_gateway_at(9527, h)), "ok");
  EXPECT_FALSE(fastclaw_adapter::uses_port(h / ".fastclaw/fastclaw.db", 9527));
  EXPECT_EQ(read_file(h / "tools/h.yaml"), "# mine\nname: x\n");
  EXPECT_FALSE(fs::exists(ownership::journal_path(h / "tools/h.yaml")));
}

// A custom agent connected to Kimi's file before such paths were refused:
// the file is restored once, as the custom injection, and the stop goes on.
TEST(GatewayRestore, BuiltInFileTakenByACustomAgentIsRestoredOnce) {
  TempHome home;
  const fs::path h = home.path();
  write_file(h / ".kimi/config.toml", "# mine\ndefault_model = \"k2\"\n");
  const config::Injection kimi{"kimi", "~/.kimi/config.toml", "chat_completions"};
  // Calls the custom connect directly, because `inject_agent` refuses a path that a built-in agent
  // uses.
  ASSERT_EQ(message(custom_agents::connect(kimi, h, 9527, "vantrel/r1", "custom-k")), "ok");
  // The built-in kimi now claims the file as well, so the restore meets it twice. A second restore
  // would find the journal already used up.
  EXPECT_TRUE(owned_by("kimi", 9527));

  ASSERT_EQ(message(restore_gateway_at(9527, h)), "ok");
  EXPECT_EQ(dump_files(h), "=== .kimi/config.toml\n# mine\ndefault_model = \"k2\"\n\n");
}

TEST(Repair, StaleClaudeModelIsResetWithAnOrphanCopy) {
  TempHome home;
  const fs::path settings = home.path() / ".claude/settings.json";
  const std::string stale = R"({"model":"vantrel/r1","permissions":{"allow":[]}})";
  write_file(settings, stale);
  // No agent is connected, yet the model starts with `vantrel/` and no endpoint goes with it.
  // Claude could not use that name without the gateway, so the member is removed and the other
  // settings are kept.
  ASSERT_EQ(message(restore_gateway_at(9527, home.path())), "ok");
  EXPECT_EQ(read_file(settings), "{\n  \"permissions\": {\n    \"allow\": []\n  }\n}");
  int orphans = 0;
  // The test does not know the middle part of the copy's name, so it searches the directory by
  // prefix and suffix. There must be exactly one copy, with the bytes from before the repair.
  for (const auto& entry : fs::directory_iterator(settings.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("settings.json.vantrel-orphan-") && name.ends_with(".bak")) {
      ++orphans;
      EXPECT_EQ(read_file(entry.path()), stale);
    }
  }
  EXPECT_EQ(orphans, 1);
}

TEST(Repair, FilesWithAnEndpointOrAJournalAreLeftAlone) {
  TempHome home;
  // The model looks left over, but the file names an endpoint of its own, and that server may know
  // the model. So the file is not repaired.
  const std::string own =
      R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.com"},"model":"vantrel/r1"})";
  write_file(home.path() / ".claude/settings.json", own);
  // Gemini: the settings file has a journal, the env file none.
  ASSERT_EQ(message(inject_agent({}, "gemini", 9526, "r1", kCatalog)), "ok");
  const std::string before = dump(home.path());
  ASSERT_EQ(message(repair_orphan_models(home.path())), "ok");
  EXPECT_EQ(dump(home.path()), before);
}

TEST(Repair, UnreadableUnownedFileIsSkippedWithOneLine) {
  TempHome home;
  // Three files in different states: claude's does not parse and has no journal, grok's has a
  // left-over model, and codex is connected. The broken one must not keep the other two from being
  // handled.
  write_file(home.path() / ".claude/settings.json", "{ not json");
  write_file(home.path() / ".grok/config.toml", "model = \"vantrel/r1\"\n");
  ASSERT_EQ(message(inject_agent({}, "codex", 9527, "r1", kCatalog)), "ok");

  ::testing::internal::CaptureStderr();
  // The result is only checked once the capture has ended. A fatal assertion before that would
  // leave the test with the error output still captured.
  const auto restored = restore_gateway_at(9527, home.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(message(restored), "ok");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_THAT(err, HasSubstr((home.path() / ".claude/settings.json").string()));
  // Codex had no file before the connect, so restoring it means removing the file.
  EXPECT_FALSE(fs::exists(home.path() / ".codex/config.toml"));
  // The agents after it are still repaired.
  EXPECT_EQ(read_file(home.path() / ".grok/config.toml"), "");
}

}  // namespace
}  // namespace vantrel::agents
