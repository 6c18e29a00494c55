/*
 * Connects agents to a gateway port inside a temporary home and checks what that leaves on disk,
 * byte for byte where possible. Most tests follow one path: write the user's file, call
 * `inject_agent` with a port and a route of `kCatalog`, look at the configuration, the legacy
 * backup and the ownership journal, then call `restore_for_gateway` with the same port. The backup
 * and the journal both hold the text from before the first edit, and the restore has to remove
 * them again. Refused input must leave no trace at all. The last tests cover the choice between
 * built-in and custom agents and the checks on a custom agent's fields.
 */
#include "agents/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent_adapters/fixture.hpp"
#include "agents/legacy.hpp"
#include "agents/restore.hpp"
#include "agents_home.hpp"
#include "ownership/journal.hpp"

namespace vantrel::agents {
namespace {

using namespace test;
using ::testing::HasSubstr;

// Turns success into "ok", so that one string comparison checks both the outcome and the exact
// error text, and a failed assertion prints the error itself.
std::string message(const Result<void>& r) {
  return r ? "ok" : r.error().message();
}

// `home` has to stay the first member: the paths are built from it, and members are initialised in
// the order of their declaration. Neither file exists until a test or a connect writes it.
struct CodexHome {
  TempHome home;
  fs::path config = home.path() / ".codex/config.toml";
  fs::path models = home.path() / ".codex/vantrel-models.json";
};

// Connects twice and restores once. The golden files pin the text that is written, the journals
// pin what the restore will need, and the final dump shows that nothing else stays behind.
TEST(CodexConnector, ChangesOnlyItsKeysWritesTheCatalogAndRestoresExactly) {
  CodexHome h;
  write_file(h.config, fixture("codex.toml"));
  ASSERT_EQ(message(inject_agent({}, "codex", 9527, "model/m2", kCatalog)), "ok");

  // The written file contains the path of the temporary home, which differs from run to run, so it
  // is replaced by `$HOME` before the golden comparison. Only the first occurrence is replaced; if
  // the connector wrote the path twice, the golden file would no longer match.
  std::string config = read_file(h.config).value();
  const std::string home_text = h.home.path().string();
  config.replace(config.find(home_text), home_text.size(), "$HOME");
  expect_golden(config, "codex.expected.toml");
  expect_golden(read_file(h.models).value(), "vantrel-models.expected.json");
  EXPECT_EQ(read_file(legacy_backup_path(h.config)), fixture("codex.toml"));
  const auto config_journal = ownership::read_journal(h.config).value();
  EXPECT_EQ(config_journal->port, 9527);
  EXPECT_EQ(config_journal->original, fixture("codex.toml"));
  // The model catalog did not exist before the connect, so its journal has no original. For the
  // restore this means deleting the file instead of rewriting it.
  EXPECT_FALSE(ownership::read_journal(h.models).value()->original);
  // Ownership belongs to one port: the same file is not owned by a gateway on 9526.
  EXPECT_TRUE(owned_by("codex", 9527));
  EXPECT_FALSE(owned_by("codex", 9526));

  // Connecting again keeps the first legacy backup and journal original.
  ASSERT_EQ(message(inject_agent({}, "codex", 9527, "r1", kCatalog)), "ok");
  // At the second connect the file on disk already holds the gateway's keys. Taking a new backup
  // then would make that text the original, and the user's own file would be lost.
  EXPECT_EQ(read_file(legacy_backup_path(h.config)), fixture("codex.toml"));
  EXPECT_EQ(ownership::read_journal(h.config).value()->original, fixture("codex.toml"));

  ASSERT_EQ(message(restore_for_gateway("codex", 9527)), "ok");
  EXPECT_EQ(read_file(h.config), fixture("codex.toml"));
  // `dump` skips only the lock, so this equality also proves that the backup, both journals and
  // the model catalog are gone.
  EXPECT_EQ(dump(h.home.path()), "=== .codex/config.toml\n" + fixture("codex.toml") + "\n");
}

// After the edit the file is neither the original nor what the connect wrote. Putting the original
// back whole would lose the edit, so the restore has to undo the gateway's part and keep the rest.
TEST(CodexConnector, UserEditMadeWhileConnectedSurvivesTheRestore) {
  CodexHome h;
  write_file(h.config, fixture("codex.toml"));
  ASSERT_EQ(message(inject_agent({}, "codex", 9527, "r1", kCatalog)), "ok");
  std::string edited = read_file(h.config).value();
  // 14 is the length of `theme = "dark"`, quotes included. If the fixture lost that text, `find`
  // would return `npos` and `replace` would throw, so the test cannot pass without making its
  // edit.
  edited.replace(edited.find("theme = \"dark\""), 14, "theme = \"light\"");
  write_file(h.config, edited);

  ASSERT_EQ(message(restore_for_gateway("codex", 9527)), "ok");
  const std::string restored = read_file(h.config).value();
  EXPECT_THAT(restored, HasSubstr("light"));
  EXPECT_THAT(restored, HasSubstr("gpt-5"));
  EXPECT_THAT(restored, ::testing::Not(HasSubstr("9527")));
  // The catalog was not edited and had no original, so it is deleted even though the configuration
  // beside it could not simply be put back.
  EXPECT_FALSE(fs::exists(h.models));
}

// The absence of a file is recorded twice: as an empty legacy backup and as a journal without an
// original.
TEST(CodexConnector, MissingFileGetsAnEmptyBackupAndIsRemovedOnRestore) {
  CodexHome h;
  ASSERT_EQ(message(inject_agent({}, "codex", 9527, "r1", kCatalog)), "ok");
  // `read_file` gives no value for a missing file, so comparing with "" demands a backup that
  // exists and is empty.
  EXPECT_EQ(read_file(legacy_backup_path(h.config)), "");
  EXPECT_FALSE(ownership::read_journal(h.config).value()->original);
  const auto written = read_file(h.config).value();
  // The route is passed as `r1`, but the file gets the public id of that catalog entry,
  // `vantrel/r1`.
  EXPECT_THAT(written, HasSubstr("model = \"vantrel/r1\""));

  ASSERT_EQ(message(restore_for_gateway("codex", 9527)), "ok");
  EXPECT_EQ(dump(h.home.path()), "");
  // `dump` lists files only, so the directory needs its own check: the restore leaves it in place.
  EXPECT_TRUE(fs::is_directory(h.home.path() / ".codex"));
}

TEST(CodexConnector, RefusedFilesAreLeftAsTheyWere) {
  // The first three texts are valid TOML with a plain value where the connector needs a table; the
  // last one does not parse. Messages are compared whole, so each case also pins which check
  // refuses it.
  const std::pair<const char*, const char*> cases[] = {
      {"model_providers = \"x\"\n", "Invalid provider table"},
      {"model_providers.vantrel = 3\n", "Invalid provider table"},
      {"[model_providers.vantrel]\nhttp_headers = \"h\"\n", "Invalid provider headers"},
      {"model = \n", "parse existing Codex config.toml"},
  };
  for (const auto& [text, expected] : cases) {
    // Each case gets a new home, so a backup or journal left by one case cannot be blamed on the
    // next.
    CodexHome h;
    write_file(h.config, text);
    EXPECT_EQ(message(inject_agent({}, "codex", 9527, "r1", kCatalog)), expected) << text;
    EXPECT_EQ(read_file(h.config), text);
    EXPECT_FALSE(fs::exists(legacy_backup_path(h.config)));
    EXPECT_FALSE(fs::exists(h.models));
    EXPECT_FALSE(fs::exists(ownership::journal_path(h.config)));
  }
}

struct ClaudeHome {
  TempHome home;
  fs::path settings = home.path() / ".claude/settings.json";
};

// The user's members must survive the connect, as the golden file shows, and the restore must
// return the exact bytes, not just equal JSON.
TEST(ClaudeConnector, KeepsTheUsersMembersAndRestoresExactly) {
  ClaudeHome h;
  write_file(h.settings, fixture("claude_settings.json"));
  ASSERT_EQ(message(inject_agent({}, "claude", 9527, "model/m2", kCatalog)), "ok");
  expect_golden(read_file(h.settings).value(), "claude_settings.expected.json");
  // The user's own model picker is replaced whole.
  EXPECT_THAT(read_file(h.settings).value(), ::testing::Not(HasSubstr("pinned")));
  EXPECT_EQ(ownership::read_journal(h.settings).value()->original, fixture("claude_settings.json"));
  EXPECT_TRUE(owned_by("claude", 9527));

  ASSERT_EQ(message(restore_for_gateway("claude", 9527)), "ok");
  EXPECT_EQ(dump(h.home.path()),
            "=== .claude/settings.json\n" + fixture("claude_settings.json") + "\n");
}

TEST(ClaudeConnector, NewFileHoldsOnlyOurMembers) {
  ClaudeHome h;
  // Passes only the first catalog entry, so the expected picker has a single option and every
  // model variable names `vantrel/r1`.
  ASSERT_EQ(message(inject_agent({}, "claude", 9527, "r1", {kCatalog.data(), 1})), "ok");
  // The comparison is by bytes, so it also fixes the layout: members in alphabetical order, two
  // spaces of indentation and no newline at the end.
  EXPECT_EQ(
      read_file(h.settings),
      "{\n  \"env\": {\n    \"ANTHROPIC_AUTH_TOKEN\": \"vantrel-local-claude\",\n"
      "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:9527\",\n"
      "    \"ANTHROPIC_DEFAULT_FABLE_MODEL\": \"vantrel/r1\",\n"
      "    \"ANTHROPIC_DEFAULT_HAIKU_MODEL\": \"vantrel/r1\",\n"
      "    \"ANTHROPIC_DEFAULT_OPUS_MODEL\": \"vantrel/r1\",\n"
      "    \"ANTHROPIC_DEFAULT_SONNET_MODEL\": \"vantrel/r1\",\n"
      "    \"ANTHROPIC_MODEL\": \"vantrel/r1\"\n  },\n  \"model\": \"vantrel/r1\",\n"
      "  \"modelPicker\": {\n    \"options\": [\n      {\n        \"behavesAs\": "
      "\"claude-sonnet-4-6\",\n"
      "        \"description\": \"Vantrel \u00b7 vantrel/r1\",\n        \"label\": \"Route one\",\n"
      "        \"model\": \"vantrel/r1\"\n      }\n    ],\n    \"replaceBuiltInOptions\": true\n  "
      "}\n}");
  EXPECT_EQ(read_file(legacy_backup_path(h.settings)), "");
  EXPECT_FALSE(ownership::read_journal(h.settings).value()->original);

  // The empty backup stands for "no file": the restore removes it.
  ASSERT_EQ(message(restore_for_gateway("claude", 9527)), "ok");
  EXPECT_EQ(dump(h.home.path()), "");
}

TEST(ClaudeConnector, RefusedSettingsAreLeftAsTheyWere) {
  // A `null` env is refused like any other value that is not an object; it does not count as
  // absent. The last two texts show that the parser is strict: a trailing comma or a comment is a
  // parse error.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "Claude settings must be a JSON object"},
      {"null", "Claude settings must be a JSON object"},
      {"{\"env\": \"x\"}", "Claude settings env must be a JSON object"},
      {"{\"env\": null}", "Claude settings env must be a JSON object"},
      {"{\"a\": 1,}", "parse existing Claude settings.json"},
      {"// note\n{}", "parse existing Claude settings.json"},
  };
  for (const auto& [text, expected] : cases) {
    ClaudeHome h;
    write_file(h.settings, text);
    EXPECT_EQ(message(inject_agent({}, "claude", 9527, "r1", kCatalog)), expected) << text;
    EXPECT_EQ(read_file(h.settings), text);
    EXPECT_FALSE(fs::exists(ownership::journal_path(h.settings)));
    EXPECT_FALSE(fs::exists(legacy_backup_path(h.settings)));
  }
}

// A connect that edits nothing (refused, or killed between its legacy
// backup and its first write) must not leave a backup that a later connect
// takes for the original once the user has fixed the file.
TEST(LegacyBackup, OnlyTheFileBeforeTheFirstEditBecomesTheOriginal) {
  struct Case {
    std::string agent;
    std::string file;
    std::string before;  // what the user had at the first attempt
    bool refused;        // false: that attempt was killed after its backup
    std::string fixed;   // what the user has at the next connect
  };
  // The Claude text comes from this directory's `fixture`, the Codex text below from the adapter
  // tests' function of the same name, hence the qualified call.
  const std::string claude = fixture("claude_settings.json");
  const std::string codex = agent_adapters::test::fixture("codex.toml");
  const Case cases[] = {
      {"claude", ".claude/settings.json", "{\n  // my settings\n  \"model\": \"opus\"\n}\n", true,
       claude},
      {"claude", ".claude/settings.json", "[\"opus\"]\n", true, claude},
      {"claude", ".claude/settings.json", "{\"env\": \"ANTHROPIC_MODEL=opus\"}\n", true, claude},
      {"claude", ".claude/settings.json", "{\"model\": \"opus\"}\n", false, claude},
      {"claude", ".claude/settings.json", "", false, claude},
      {"codex", ".codex/config.toml", "model = \n", true, codex},
      {"codex", ".codex/config.toml", "model = \"o3\"\n", false, codex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.before);
    TempHome home;
    const fs::path file = home.path() / c.file;
    // An empty `before` means that the user had no file. Writing it would create an empty file,
    // which is a different state.
    if (!c.before.empty()) write_file(file, c.before);
    // A refused attempt can be made for real, and must take its backup away again. A killed one is
    // imitated by writing just the backup, without a journal, because the journal belongs to the
    // edit that never happened.
    if (c.refused) {
      EXPECT_NE(message(inject_agent({}, c.agent, 9527, "r1", kCatalog)), "ok");
      EXPECT_FALSE(fs::exists(legacy_backup_path(file)));
    } else {
      write_file(legacy_backup_path(file), c.before);
    }

    write_file(file, c.fixed);
    ASSERT_EQ(message(inject_agent({}, c.agent, 9527, "r1", kCatalog)), "ok");
    // For example, the backup may say `{"model": "opus"}` while the file now holds the fixture.
    // The file was never edited by a connect, so its present text is the original and the stale
    // backup must not win.
    EXPECT_EQ(ownership::read_journal(file).value()->original, c.fixed);
    ASSERT_EQ(message(restore_for_gateway(c.agent, 9527)), "ok");
    EXPECT_EQ(read_file(file), c.fixed);
    EXPECT_FALSE(fs::exists(legacy_backup_path(file)));
  }
}

// A backup made by an earlier connect stays when a later one is refused.
TEST(LegacyBackup, ARefusedReconnectKeepsTheFirstBackup) {
  ClaudeHome h;
  write_file(h.settings, fixture("claude_settings.json"));
  ASSERT_EQ(message(inject_agent({}, "claude", 9527, "r1", kCatalog)), "ok");
  // A number as `env` makes the second connect fail. The backup is then the one from the first
  // connect, and removing it as part of the refusal would lose the user's original.
  write_file(h.settings, "{\"env\": 1}");
  EXPECT_EQ(message(inject_agent({}, "claude", 9527, "r1", kCatalog)),
            "Claude settings env must be a JSON object");
  EXPECT_EQ(read_file(legacy_backup_path(h.settings)), fixture("claude_settings.json"));
}

TEST(ClaudeConnector, LegacyFileOfAnotherPortIsAdoptedBeforeTheWrite) {
  ClaudeHome h;
  // An older version connected the file on 9527: it left the legacy backup
  // and no journal.
  const std::string original =
      R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.com","KEEP":"1"},"model":"opus"})";
  write_file(legacy_backup_path(h.settings), original);
  write_file(h.settings,
             R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9527","ANTHROPIC_AUTH_TOKEN":"t",)"
             R"("KEEP":"1"},"model":"vantrel/r1"})");
  // There is no journal here, so ownership can only come from the endpoint in the file, which
  // names port 9527.
  EXPECT_TRUE(owned_by("claude", 9527));

  // Connects on another port than the one in the file. The text on disk is the work of the old
  // connect, so the new journal has to take its original from the backup: the base URL is the
  // user's again and the old token is gone.
  ASSERT_EQ(message(inject_agent({}, "claude", 9526, "r1", kCatalog)), "ok");
  const auto journal = ownership::read_journal(h.settings).value();
  ASSERT_TRUE(journal->original);
  const auto before = boost::json::parse(*journal->original);
  EXPECT_EQ(before.at_pointer("/env/ANTHROPIC_BASE_URL"), "https://api.example.com");
  EXPECT_FALSE(before.at("env").as_object().contains("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_THAT(read_file(h.settings).value(), HasSubstr("http://127.0.0.1:9526"));

  // The journal now carries the new port, so the restore below has to be asked for 9526.
  EXPECT_EQ(journal->port, 9526);
  ASSERT_EQ(message(restore_for_gateway("claude", 9526)), "ok");
  const auto restored = boost::json::parse(read_file(h.settings).value());
  EXPECT_EQ(restored.at_pointer("/env/ANTHROPIC_BASE_URL"), "https://api.example.com");
  EXPECT_EQ(restored.at_pointer("/env/KEEP"), "1");
  EXPECT_FALSE(fs::exists(legacy_backup_path(h.settings)));
}

TEST(ClaudeConnector, FileOfNoGatewayIsNotAdopted) {
  ClaudeHome h;
  // Unlike in the test above, the file points at a real API address. A backup next to it is then
  // no proof that a gateway wrote the file, and `{}` must not become the original.
  write_file(legacy_backup_path(h.settings), "{}");
  write_file(h.settings, R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.com"}})");
  ASSERT_EQ(message(inject_agent({}, "claude", 9526, "r1", kCatalog)), "ok");
  // Nothing is adopted; the backup, older than the file's last change, is
  // replaced, and the file as it is becomes the original.
  EXPECT_EQ(ownership::read_journal(h.settings).value()->original,
            R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example.com"}})");
}

TEST(Dispatch, DefaultModelAndCustomAgentChecks) {
  TempHome home;
  // Without an injection the program does not know which file to write, so this agent can only be
  // set up by hand.
  const config::CustomAgent manual{.id = "custom-m", .name = "M", .command = "m"};
  config::CustomAgent kimi{
      .injection = config::Injection{"kimi", "~/tools/kimi.toml", "chat_completions"},
      .id = "custom-k",
      .name = "K",
      .command = "k"};
  const std::vector<config::CustomAgent> custom = {manual, kimi};
  EXPECT_EQ(message(inject_agent(custom, "custom-m", 9527, "r1", kCatalog)),
            "Custom agent requires manual configuration");
  // `r9` is not in the catalog. The home is shared by all rounds, so the empty dump also shows
  // that no earlier agent left a file.
  for (std::string_view agent : {"custom-k", "claude", "gemini", "kimi", "codex"}) {
    EXPECT_EQ(message(inject_agent(custom, agent, 9527, "r9", kCatalog)), kDefaultModelRequired)
        << agent;
    // Codex makes its legacy backup before it looks at the catalog, and
    // takes it away again.
    EXPECT_EQ(dump(home.path()), "") << agent;
  }

  // `model/m2` is the binding of the second catalog entry; the file gets its id,
  // `openrouter/x-1.5`. The token carries the id of the custom agent, not the name of its
  // template.
  ASSERT_EQ(message(inject_agent(custom, "custom-k", 9527, "model/m2", kCatalog)), "ok");
  const std::string written = read_file(home.path() / "tools/kimi.toml").value();
  EXPECT_THAT(written, HasSubstr("vantrel-local-custom-k"));
  EXPECT_THAT(written, HasSubstr("openrouter/x-1.5"));
  EXPECT_TRUE(owned_by("custom-k", 9527, custom));
  EXPECT_FALSE(owned_by("custom-k", 9526, custom));
  EXPECT_FALSE(owned_by("custom-m", 9527, custom));
}

// Kimi's and OpenCode's files depend on which exist: a custom agent must not
// take the alternative that does not exist yet, nor any other file a
// built-in agent uses, even when it was saved before that was checked.
TEST(Dispatch, CustomAgentsCannotTakeABuiltInAgentsFile) {
  TempHome home;
  // Only the `.kimi-code` file exists, and it is empty. Both Kimi paths must still be refused.
  write_file(home.path() / ".kimi-code/config.toml", "");
  const std::pair<const char*, const char*> taken[] = {
      {"kimi", "~/.kimi/config.toml"},
      {"kimi", "~/.kimi-code/config.toml"},
      {"opencode", "~/.config/opencode/opencode.jsonc"},
      {"opencode", "~/.config/opencode/opencode.json"},
      {"hermes", "~/.hermes/config.yaml"},
      {"grok", "~/.codex/config.toml"},
  };
  // The last pair puts a grok template on Codex's file: what counts is the path, not whether the
  // template belongs to the same agent.
  for (const auto& [templ, path] : taken) {
    const std::vector<config::CustomAgent> custom = {
        {.injection = config::Injection{templ, path, "chat_completions"},
         .id = "custom-x",
         .name = "X",
         .command = "x"}};
    EXPECT_EQ(message(inject_agent(custom, "custom-x", 9527, "r1", kCatalog)),
              "Configuration path is already managed by another agent")
        << path;
  }
  // The existing file is still empty, so its dump is the heading line, no bytes and the newline
  // that `dump` adds, which makes two newlines.
  EXPECT_EQ(dump(home.path()), "=== .kimi-code/config.toml\n\n");
}

TEST(Dispatch, SingleModelAgentsGetThePublicIdNotTheBinding) {
  TempHome home;
  ASSERT_EQ(message(inject_agent({}, "gemini", 9527, "model/m2", kCatalog)), "ok");
  const std::string env = read_file(home.path() / ".gemini/.env").value();
  EXPECT_THAT(env, HasSubstr("GEMINI_MODEL=openrouter/x-1.5"));
  EXPECT_TRUE(owned_by("gemini", 9527));
  EXPECT_EQ(message(inject_agent({}, "cursor", 9527, "r1", kCatalog)),
            "Cursor CLI does not expose a documented custom model endpoint setting.");
}

TEST(ValidateCustom, RequiredFieldsIdAndInjection) {
  TempHome home;
  auto agent = [](std::string id, std::string name, std::string command,
                  std::optional<config::Injection> inj = {}) {
    return config::CustomAgent{.injection = std::move(inj),
                               .id = std::move(id),
                               .name = std::move(name),
                               .command = std::move(command)};
  };
  // The order of the checks shows in the second and third "mine" style cases: with a blank
  // executable the same bad id is reported as a missing field, so required fields are checked
  // first. Text made only of spaces or tabs counts as missing, and the bare prefix `custom-` is
  // accepted as an id.
  const std::pair<config::CustomAgent, std::string> cases[] = {
      {agent("custom-1", "A", "a"), "ok"},
      {agent("custom-", "A", "a"), "ok"},
      {agent("mine", "A", "a"), "Invalid custom agent ID"},
      {agent("mine", "A", "  "), "Agent name and executable are required"},
      {agent("custom-1", " \t", "a"), "Agent name and executable are required"},
      {agent("custom-1", "A", "a", config::Injection{"grok", "~/g.json", "chat_completions"}),
       "Configuration extension must match the selected template"},
  };
  for (const auto& [a, expected] : cases) EXPECT_EQ(message(validate_custom(a)), expected) << a.id;
}

}  // namespace
}  // namespace vantrel::agents
