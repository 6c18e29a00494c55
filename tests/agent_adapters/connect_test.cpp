// Every adapter agent connected and restored in a temporary home holding
// realistic configuration files; the written files, journals and backups
// are compared with golden bytes.

#include "agent_adapters/connect.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include "agent_adapters/binding.hpp"
#include "agent_adapters/paths.hpp"
#include "agent_adapters/render.hpp"
#include "fixture.hpp"
#include "home.hpp"
#include "ownership/codec.hpp"
#include "ownership/journal.hpp"
#include "seeded_home.hpp"

namespace vantrel::agent_adapters {
namespace {

namespace fs = std::filesystem;
using test::connect;
using test::dump;
using test::expect_golden;
using test::fixture;
using test::kAgents;
using test::read_file;
using test::seed;
using test::snapshot;
using test::TempHome;
using test::write_file;

TEST(AdapterConnect, EveryAgentConnectsAndIsGivenItsFilesBack) {
  TempHome home;
  const fs::path& h = home.path();
  seed(h);
  const std::string before = dump(h);

  for (std::string_view agent : kAgents) {
    auto done = connect(agent, h, "r1");
    ASSERT_TRUE(done) << agent << ": " << done.error().chain();
  }
  const std::string connected = dump(h);
  expect_golden(connected, "connect.txt");

  const std::map<std::string_view, std::string> bound = {
      {"gemini", "vantrel/r1"}, {"opencode", "vantrel/r1"}, {"openclaw", "vantrel/r1"},
      {"omp", "vantrel/r1"},    {"hermes", "r1"},           {"kimi", "vantrel/r1"},
      {"grok", "vantrel/r1"},   {"fastclaw", "vantrel/r1"}};
  for (std::string_view agent : kAgents) EXPECT_EQ(binding(agent, h), bound.at(agent)) << agent;

  // A reconnection with another model rewrites the files but never the
  // backups.
  std::map<std::string, std::string> backups;
  for (const auto& [name, bytes] : snapshot(h)) {
    if (name.find("vantrel-backup.json") != std::string::npos) backups[name] = bytes;
  }
  EXPECT_EQ(backups.size(), 7u);
  EXPECT_EQ(backups.at(".grok/config.vantrel-backup.json").substr(0, 14), "{\"original\":[[");
  for (std::string_view agent : kAgents) ASSERT_TRUE(connect(agent, h, "model/m")) << agent;
  for (const auto& [name, bytes] : backups) EXPECT_EQ(read_file(h / name), bytes) << name;
  EXPECT_EQ(binding("opencode", h), "p/up");
  expect_golden(dump(h), "reconnect.txt");

  for (std::string_view agent : kAgents) {
    auto done = restore(agent, h);
    ASSERT_TRUE(done) << agent << ": " << done.error().chain();
  }
  EXPECT_EQ(dump(h), before);
  for (std::string_view agent : kAgents) EXPECT_EQ(binding(agent, h), std::nullopt) << agent;
}

TEST(AdapterConnect, MissingFilesAreCreatedAndRemovedAgain) {
  TempHome home;
  const fs::path& h = home.path();
  {
    auto c = connect("grok", h, "r1");
    ASSERT_TRUE(c) << c.error().chain();
  }
  {
    auto c = connect("gemini", h, "r1");
    ASSERT_TRUE(c) << c.error().chain();
  }
  EXPECT_EQ(read_file(h / ".grok/config.vantrel-backup.json"), "{\"original\":[null]}");
  EXPECT_EQ(read_file(h / ".gemini/settings.vantrel-backup.json"), "{\"original\":[null,null]}");
  expect_golden(dump(h), "connect_empty.txt");
  {
    auto r = restore("grok", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  {
    auto r = restore("gemini", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  EXPECT_EQ(dump(h), "");
}

TEST(AdapterConnect, UserEditBetweenConnectAndRestoreSurvives) {
  TempHome home;
  const fs::path& h = home.path();
  seed(h);
  const fs::path file = h / ".config/opencode/opencode.jsonc";
  {
    auto c = connect("opencode", h, "r1");
    ASSERT_TRUE(c) << c.error().chain();
  }
  std::string text = *read_file(file);
  const std::string from = "\"share\": \"disabled\"";
  text.replace(text.find(from), from.size(), "\"share\": \"manual\"");
  write_file(file, text);
  {
    auto r = restore("opencode", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  auto restored = parse_json(*read_file(file));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->at("share"), "manual");
  EXPECT_EQ(restored->at("model"), "anthropic/claude-sonnet-4");
  EXPECT_FALSE(restored->at("provider").as_object().contains("vantrel"));
}

// Every scalar of a YAML text as its reader sees it before resolving a
// type: "?" (plain) or "!" (quoted) and the text, by place. Two texts that
// agree here mean the same to YAML 1.1 and 1.2 readers alike.
void spellings(const YAML::Node& node, const std::string& at,
               std::map<std::string, std::string>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) spellings(kv.second, at + "/" + kv.first.Scalar(), out);
  } else if (node.IsSequence()) {
    for (std::size_t i = 0; i < node.size(); ++i)
      spellings(node[i], at + "/" + std::to_string(i), out);
  } else if (node.IsScalar()) {
    out[at] = node.Tag() + " " + node.Scalar();
  }
}
std::map<std::string, std::string> spellings(const std::string& text) {
  std::map<std::string, std::string> out;
  spellings(YAML::Load(text), "", out);
  return out;
}

// Hermes reads its file as YAML 1.1: a value we leave alone must be written
// as the user wrote it, or "no" turns into the string "no" (true for
// Hermes) and a date into a string. Also after a user edit while connected,
// when the restore writes the merged text.
TEST(AdapterConnect, YamlValuesWeDoNotChangeKeepTheirSpelling) {
  TempHome home;
  const fs::path& h = home.path();
  const fs::path file = h / ".hermes/config.yaml";
  const std::string original = fixture("home/hermes_flags.yaml");
  write_file(file, original);
  const auto before = spellings(original);

  ASSERT_TRUE(connect("hermes", h, "r1"));
  auto connected = spellings(*read_file(file));
  for (const auto& [at, spelled] : before) {
    if (at.starts_with("/model/")) continue;  // ours while connected
    EXPECT_EQ(connected[at], spelled) << at;
  }

  std::string edited = *read_file(file);
  edited.replace(edited.find("backend: local"), 14, "backend: docker");
  write_file(file, edited);
  ASSERT_TRUE(connect("hermes", h, "model/m"));
  ASSERT_TRUE(restore("hermes", h));
  auto restored = spellings(*read_file(file));
  EXPECT_EQ(restored["/terminal/backend"], "? docker");
  restored["/terminal/backend"] = before.at("/terminal/backend");
  EXPECT_EQ(restored, before);
}

// A connect killed between making the adapter backup and its first write
// leaves the backup beside the untouched file; once the user has changed the
// file, that backup must not come back on the restore.
TEST(AdapterConnect, ABackupOlderThanTheUsersLastEditIsNotTheOriginal) {
  TempHome home;
  const fs::path& h = home.path();
  const fs::path file = h / ".hermes/config.yaml";
  const std::string before = fixture("home/hermes.yaml");
  write_file(file, before);
  write_file(backup_path(file), serialize_backup(Backup{.original = {before}}));
  std::string edited = before;
  edited.replace(edited.find("backend: local"), 14, "backend: docker");
  write_file(file, edited);

  ASSERT_TRUE(connect("hermes", h, "r1"));
  ASSERT_TRUE(restore("hermes", h));
  EXPECT_EQ(read_file(file), edited);
  EXPECT_FALSE(fs::exists(backup_path(file)));
}

TEST(AdapterConnect, RefusedAgentsWriteNothing) {
  TempHome home;
  const fs::path& h = home.path();
  auto cursor = connect_options("cursor", 9527, "m", "chat_completions", h, std::nullopt);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().message(),
            "Cursor CLI does not expose a documented custom model endpoint setting.");
  for (const char* agent : {"codex", "custom-1", "Grok"}) {
    auto r = connect_options(agent, 9527, "m", "chat_completions", h, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Unsupported agent");
  }
  auto codex = restore("codex", h);
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().message(), "Unsupported agent");
  auto cursor_restore = restore("cursor", h);
  ASSERT_FALSE(cursor_restore);
  EXPECT_EQ(cursor_restore.error().message(), "No Vantrel backup exists");
  // Not UTF-8: neither the file nor a backup is written.
  write_file(h / ".grok/config.toml", "a = \"\xff\"\n");
  EXPECT_FALSE(connect("grok", h, "r1"));
  EXPECT_EQ(dump(h), "=== .grok/config.toml\na = \"\xff\"\n\n");
}

TEST(AdapterConnect, FailedApplyRemovesTheBackupItMade) {
  TempHome home;
  const fs::path& h = home.path();
  seed(h);
  // A directory where the journal goes makes the journalled write fail.
  fs::create_directories(h / ".hermes/config.yaml.vantrel-owner.json");
  const std::string before = dump(h);
  EXPECT_FALSE(connect("hermes", h, "r1"));
  EXPECT_EQ(dump(h), before);
  EXPECT_FALSE(fs::exists(h / ".hermes/config.vantrel-backup.json"));
}

TEST(AdapterConnect, InvalidBackupRefusedBeforeAnyWrite) {
  TempHome home;
  const fs::path& h = home.path();
  seed(h);
  write_file(h / ".gemini/settings.vantrel-backup.json", "{\"original\":[null]}");
  std::string before = dump(h);
  auto r = connect("gemini", h, "r1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid backup");
  auto restored = restore("gemini", h);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "Invalid backup");
  EXPECT_EQ(dump(h), before);

  write_file(h / ".gemini/settings.vantrel-backup.json", "{\"original\":[null,");
  before = dump(h);
  EXPECT_FALSE(connect("gemini", h, "r1"));
  write_file(h / ".gemini/settings.vantrel-backup.json", "{\"original\":[null,[256]]}");
  EXPECT_FALSE(connect("gemini", h, "r1"));
  write_file(h / ".gemini/settings.vantrel-backup.json", "{\"original\":[null,");
  EXPECT_EQ(dump(h), before);
}

TEST(AdapterConnect, AdoptsWhatAnOlderVersionWroteForPort9526) {
  TempHome home;
  const fs::path& h = home.path();
  const fs::path file = h / ".grok/config.toml";
  const std::string user = "[ui]\ntheme = \"dark\"\n";
  // An older version's connect: the rendered file for 9526 and a backup,
  // no journal.
  auto old = render_for_agent("grok", "grok", {user}, 9526, "old-model", "chat_completions");
  ASSERT_TRUE(old);
  write_file(file, old->front());
  write_file(h / ".grok/config.vantrel-backup.json", serialize_backup(Backup{.original = {user}}));

  {
    auto c = connect("grok", h, "r1");
    ASSERT_TRUE(c) << c.error().chain();
  }
  auto journal = ownership::read_journal(file);
  ASSERT_TRUE(journal && *journal);
  EXPECT_EQ((*journal)->port, 9527);
  // The keys the older version wrote are taken out of the adopted original
  // (their emptied tables stay); the user's own keys are kept.
  ASSERT_TRUE((*journal)->original);
  EXPECT_EQ((*journal)->original->find("vantrel"), std::string::npos);
  EXPECT_NE((*journal)->original->find(user), std::string::npos);
  {
    auto r = restore("grok", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  EXPECT_EQ(read_file(file), (*journal)->original);
  EXPECT_FALSE(fs::exists(h / ".grok/config.vantrel-backup.json"));
}

TEST(AdapterRestore, LegacyBackups) {
  TempHome home;
  const fs::path& h = home.path();
  // An older version's Grok connect of a missing file.
  write_file(h / ".grok/config.toml", "[models]\ndefault = \"vantrel\"\n");
  write_file(h / ".grok/config.vantrel-backup.json", "{\"original\":[null]}");
  {
    auto r = restore("grok", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  EXPECT_EQ(dump(h), "");

  // Bytes come back exactly, mode 0600.
  write_file(h / ".grok/config.toml", "changed");
  write_file(h / ".grok/config.vantrel-backup.json", "{\"original\":[[97,10]]}");
  {
    auto r = restore("grok", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  EXPECT_EQ(read_file(h / ".grok/config.toml"), "a\n");
  struct stat st {};
  ASSERT_EQ(::stat((h / ".grok/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto none = restore("grok", h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No Vantrel backup exists");

  // A journal left on the second file only: the legacy restore runs for both
  // files and the stale journal goes with the backup.
  write_file(h / ".gemini/settings.json", "{\"model\":{\"name\":\"x\"}}");
  write_file(h / ".gemini/.env", "GEMINI_MODEL=x\n");
  ASSERT_TRUE(ownership::record_with_models(h / ".gemini/.env", 9527, std::string("A=1\n"),
                                            "GEMINI_MODEL=x\n", {}));
  write_file(h / ".gemini/settings.vantrel-backup.json", "{\"original\":[[123,125],null]}");
  {
    auto r = restore("gemini", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  EXPECT_EQ(read_file(h / ".gemini/settings.json"), "{}");
  EXPECT_FALSE(fs::exists(h / ".gemini/.env"));
  EXPECT_FALSE(fs::exists(ownership::journal_path(h / ".gemini/.env")));
  EXPECT_FALSE(fs::exists(h / ".gemini/settings.vantrel-backup.json"));
}

TEST(AdapterRestore, RefusedPlanForSecondFileTouchesNothing) {
  TempHome home;
  const fs::path& h = home.path();
  seed(h);
  {
    auto c = connect("omp", h, "r1");
    ASSERT_TRUE(c) << c.error().chain();
  }
  // The user repoints the config file's role at the gateway in a way that
  // conflicts with our edit: its plan is refused.
  const fs::path config = h / ".omp/agent/config.yml";
  write_file(config, "modelRoles:\n  default: vantrel/other\nbase: http://127.0.0.1:9527/v1\n");
  const std::string before = dump(h);
  EXPECT_FALSE(restore("omp", h));
  EXPECT_EQ(dump(h), before);
}

TEST(AdapterApply, AbsentContentForMissingFileIsNothing) {
  TempHome home;
  EXPECT_TRUE(apply({home.path() / "none"}, {std::nullopt}));
  EXPECT_FALSE(fs::exists(home.path() / "none"));
}

TEST(AdapterConnect, OverridesWithTheOwnHome) {
  TempHome home;
  const fs::path& h = home.path();
  setenv("GROK_HOME", (h / "g").c_str(), 1);
  setenv("OPENCODE_CONFIG", (h / "oc/custom.json").c_str(), 1);
  {
    auto c = connect("grok", h, "r1");
    ASSERT_TRUE(c) << c.error().chain();
  }
  {
    auto c = connect("opencode", h, "r1");
    ASSERT_TRUE(c) << c.error().chain();
  }
  EXPECT_TRUE(fs::exists(h / "g/config.toml"));
  EXPECT_TRUE(fs::exists(h / "g/config.vantrel-backup.json"));
  EXPECT_TRUE(fs::exists(h / "oc/custom.json"));
  EXPECT_TRUE(fs::exists(h / "oc/custom.vantrel-backup.json"));
  EXPECT_FALSE(fs::exists(h / ".grok"));
  {
    auto r = restore("grok", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  {
    auto r = restore("opencode", h);
    ASSERT_TRUE(r) << r.error().chain();
  }
  EXPECT_EQ(dump(h), "");
  // An empty file override names no file: refused, nothing written in
  // the working directory.
  setenv("OPENCODE_CONFIG", "", 1);
  const fs::path cwd = fs::current_path();
  fs::current_path(h);
  auto empty = connect("opencode", h, "r1");
  fs::current_path(cwd);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Invalid configuration path");
  EXPECT_EQ(dump(h), "");
}

}  // namespace
}  // namespace vantrel::agent_adapters

namespace vantrel::agent_adapters {
namespace {

namespace fs = std::filesystem;
using test::dump;
using test::read_file;
using test::seed;
using test::TempHome;
using test::write_file;

TEST(AdapterLegacy, OmpAdoptionTakesTheKeysAnOlderVersionWrote) {
  TempHome home;
  const fs::path& h = home.path();
  const fs::path models = h / ".omp/agent/models.yml";
  const fs::path config = h / ".omp/agent/config.yml";
  const std::string user_models = "providers:\n  other:\n    api: x\n";
  const std::string user_config = "modelRoles:\n  default: other/y\n";
  auto old =
      render_for_agent("omp", "omp", {user_models, user_config}, 9487, "m", "chat_completions");
  ASSERT_TRUE(old);
  write_file(models, (*old)[0] + "extra: kept\n");
  write_file(config, (*old)[1]);
  write_file(h / ".omp/agent/models.vantrel-backup.json",
             serialize_backup(Backup{.original = {user_models, user_config}}));

  ASSERT_TRUE(adopt_legacy("omp", h, 9487));
  auto first = ownership::read_journal(models);
  auto second = ownership::read_journal(config);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->port, 9487);
  EXPECT_EQ(ownership::parse(models, *(*first)->original),
            ownership::parse(models, "extra: kept\nproviders:\n  other:\n    api: x\n"));
  EXPECT_EQ(ownership::parse(config, *(*second)->original), ownership::parse(config, user_config));

  // Files with journals are not adopted again, whatever port they name.
  write_file(h / ".omp/agent/models.vantrel-backup.json",
             serialize_backup(Backup{.original = {user_models, user_config}}));
  {
    auto c = test::connect("omp", h, "r1", 9527);
    ASSERT_TRUE(c) << c.error().chain();
  }
  auto after = ownership::read_journal(models);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->original, (*first)->original);

  EXPECT_EQ(adopt_legacy("codex", h, 9527).error().message(), "Unsupported legacy adapter");
  write_file(h / ".gemini/settings.vantrel-backup.json", "{\"original\":[null]}");
  EXPECT_EQ(adopt_legacy("gemini", h, 9527).error().message(), "Invalid legacy backup");
  EXPECT_EQ(adopt_legacy("hermes", h, 9527).error().message(),
            "No legacy backup; reconnect agent before stopping");
}

TEST(AdapterConnect, KimiCatalogIntoAMissingOrEmptyFile) {
  // The renderer's own table is the only one under `models`; the catalog
  // step removes it before adding the entries.
  for (const char* text : {static_cast<const char*>(nullptr), "", "# only a comment\n"}) {
    TempHome home;
    const fs::path file = home.path() / ".kimi-code/config.toml";
    if (text) write_file(file, text);
    auto kimi = test::connect("kimi", home.path(), "r1");
    ASSERT_TRUE(kimi) << kimi.error().chain();
    const std::string written = read_file(file).value();
    EXPECT_NE(written.find("[models.\"vantrel/r1\"]"), std::string::npos) << written;
    EXPECT_NE(written.find("[models.\"p/up\"]"), std::string::npos) << written;
  }
}

TEST(AdapterConnect, KimiConflictAndFastClawCatalog) {
  TempHome home;
  const fs::path& h = home.path();
  seed(h);
  write_file(h / ".kimi-code/config.toml",
             "[models.\"p/up\"]\nprovider = \"moonshot\"\nmodel = \"k\"\n");
  const std::string before = dump(h);
  auto kimi = test::connect("kimi", h, "r1");
  ASSERT_FALSE(kimi);
  EXPECT_EQ(kimi.error().message(), "Kimi model ID conflicts with an existing model: p/up");
  EXPECT_EQ(dump(h), before);

  // FastClaw takes the model only; a catalog plays no part.
  ASSERT_TRUE(connect_options("fastclaw", 9527, "p/up", "chat_completions", h, test::kCatalog));
  EXPECT_EQ(binding("fastclaw", h), "p/up");
  ASSERT_TRUE(restore("fastclaw", h));
  EXPECT_EQ(binding("fastclaw", h), std::nullopt);
}

}  // namespace
}  // namespace vantrel::agent_adapters
