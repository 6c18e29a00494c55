// The ownership journal, the all-or-nothing apply and the questions asked
// of owned files, on real files in a temporary directory.

#include "ownership/journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/json.hpp"
#include "ownership/codec.hpp"
#include "ownership/restore_plan.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::ownership {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The port of the connecting instance in these tests; 9526 plays another instance.
constexpr std::uint16_t kPort = 9527;

// A helper that returns a value cannot use ASSERT, so an unreadable journal is recorded as a
// failure and replaced by an empty record, which keeps the caller's field checks from touching an
// error result.
Journal journal_of(const fs::path& file) {
  auto j = parse_journal(read_file(journal_path(file)));
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().message());
  return j ? *j : Journal{};
}

// Compares the whole text, which fixes the field order as port, original, applied, model_ids. A
// missing original is written as null rather than left out, and repeated model ids are kept.
TEST(Journal, WrittenCompactInDeclaredOrder) {
  EXPECT_EQ(serialize_journal(Journal{9527, std::nullopt, "a\n\"b\"", {}}),
            R"({"port":9527,"original":null,"applied":"a\n\"b\"","model_ids":[]})");
  EXPECT_EQ(serialize_journal(Journal{1, "o", "x", {"m", "m"}}),
            R"({"port":1,"original":"o","applied":"x","model_ids":["m","m"]})");
  // The suffix goes after the full file name, extension included, so `b.json` and `b.toml` in one
  // directory get separate journals.
  EXPECT_EQ(journal_path("/a/b.json"), fs::path("/a/b.json.vantrel-owner.json"));
}

TEST(Journal, StrictReader) {
  // Reading is looser than writing: keys may come in another order, unknown ones are skipped, and
  // a missing `original` or `model_ids` reads as null or empty.
  EXPECT_EQ(parse_journal(R"({"applied":"x","port":65535,"extra":[1]})"),
            (Journal{65535, std::nullopt, "x", {}}));
  // Port 0 and an empty applied text are valid values, not signs of a missing field.
  EXPECT_EQ(parse_journal(R"({"port":0,"original":null,"applied":"","model_ids":["a"]})"),
            (Journal{0, std::nullopt, "", {"a"}}));
  // 65536 is one past the largest 16-bit port. Null is refused for `model_ids` although `original`
  // accepts it. The empty message in the last row is found in whatever error comes back, so that
  // row checks the refusal alone.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"port":65536,"applied":"x"})", "invalid value"},
      {R"({"port":-1,"applied":"x"})", "invalid value"},
      {R"({"port":"1","applied":"x"})", "invalid type"},
      {R"({"port":1})", "missing field `applied`"},
      {R"({"applied":"x"})", "missing field `port`"},
      {R"({"port":1,"applied":"x","original":5})", "invalid type"},
      {R"({"port":1,"applied":"x","model_ids":null})", "invalid type"},
      {R"({"port":1,"applied":"x"} x)", "trailing characters"},
      {"not json", ""},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto j = parse_journal(text);
    ASSERT_FALSE(j.has_value());
    EXPECT_NE(j.error().message().find(message), std::string::npos) << j.error().message();
  }
}

TEST(Apply, CreatesAMissingFileWithANullOriginal) {
  TempDir dir;
  const auto file = dir / "agent" / "settings.json";
  const std::string applied = R"({"models":[{"slug":"vantrel/a"},{"id":"b"}],"base":"x"})";
  // The lists run in parallel: file, original and applied text share an index. A null original
  // records that there was no file before, and the missing `agent` directory is made on the way.
  ASSERT_TRUE(apply({file}, kPort, {std::nullopt}, {applied}));
  EXPECT_EQ(read_file(file), applied);
  // The model ids are gathered from the applied text itself, from `slug` in one entry and `id` in
  // the other, in the order of the entries.
  EXPECT_EQ(
      read_file(journal_path(file)),
      R"({"port":9527,"original":null,"applied":"{\"models\":[{\"slug\":\"vantrel/a\"},{\"id\":\"b\"}],\"base\":\"x\"}","model_ids":["vantrel/a","b"]})");
  EXPECT_EQ(owner(file).value(), std::optional<std::uint16_t>(kPort));
  EXPECT_TRUE(owns(file, kPort));
  EXPECT_FALSE(owns(file, 9526));
}

TEST(Apply, ModelIdsOfAllFilesGoIntoEveryJournal) {
  TempDir dir;
  const auto a = dir / "a.json", b = dir / "b.toml";
  // The JSON file gives `s1` through a `slug`, the TOML file gives `t1` as the name of a table
  // under `models`. The files go in as one set, so both journals get both ids.
  ASSERT_TRUE(apply({a, b}, kPort, {std::nullopt, std::nullopt},
                    {R"({"models":[{"slug":"s1"}]})", "[provider.vantrel.models.t1]\nx = 1\n"}));
  EXPECT_EQ(journal_of(a).model_ids, (std::vector<std::string>{"s1", "t1"}));
  EXPECT_EQ(journal_of(b).model_ids, (std::vector<std::string>{"s1", "t1"}));
}

TEST(Apply, AFailureOnTheSecondFilePutsTheFirstBackByteForByte) {
  TempDir dir;
  const auto first = dir / "first.json";
  const auto fresh = dir / "fresh.json";
  // The second target's directory cannot exist: its place is a file.
  write_file(dir / "blocked", "");
  const auto second = dir / "blocked" / "config.json";

  // The first file already owned, with a journal; a third file is new.
  write_file(first, "// mine\n{\"a\": 1}\n");
  // Port 9526 owns the first file before the failing call, so putting it back means its old
  // journal as well as its old text. The fresh file has no earlier state and must disappear with
  // its journal.
  ASSERT_TRUE(apply({first}, 9526, {read_file(first)}, {R"({"a":2})"}));
  const std::string first_bytes = read_file(first);
  const std::string journal_bytes = read_file(journal_path(first));

  // The target that cannot be written stands last, behind one owned file and one new file, so both
  // kinds of undoing are covered.
  auto r = apply({first, fresh, second}, kPort, {std::nullopt, std::nullopt, std::nullopt},
                 {R"({"a":3})", "{}", "{}"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(first), first_bytes);
  EXPECT_EQ(read_file(journal_path(first)), journal_bytes);
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(journal_path(fresh)));
  // The full listing also catches leftovers under other names, such as a temporary file, which the
  // checks above would miss.
  EXPECT_EQ(dir.names(),
            (std::vector<std::string>{"blocked", "first.json", "first.json.vantrel-owner.json"}));

  // The same with the second target in a read-only directory (which only
  // stops a process without the power to override permissions).
  if (geteuid() == 0) return;
  fs::create_directory(dir / "readonly");
  // Without the write bit on the directory, neither the file nor its journal can be created in it.
  fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_FALSE(apply({first, dir / "readonly" / "config.json"}, kPort, {std::nullopt, std::nullopt},
                     {R"({"a":4})", "{}"}));
  EXPECT_EQ(read_file(first), first_bytes);
  EXPECT_EQ(read_file(journal_path(first)), journal_bytes);
  fs::permissions(dir / "readonly", fs::perms::owner_all);
}

TEST(Apply, AnAppliedTextThatDoesNotParseChangesNothing) {
  TempDir dir;
  const auto a = dir / "a.json", b = dir / "b.toml";
  write_file(a, "{}");
  // The good file comes first and the broken TOML second. The listing below shows that not even a
  // journal for the good file is left behind.
  auto r = apply({a, b}, kPort, {"{}", std::nullopt}, {R"({"ok":1})", "not = = toml"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(read_file(a), "{}");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.json"}));
  // One file with an empty list of originals: lists of different lengths are refused.
  EXPECT_FALSE(apply({a}, kPort, {}, {"{}"}).has_value());
}

TEST(Apply, RefreshKeepsTheFirstOriginalAndFollowsTheLatestWrite) {
  TempDir dir;
  const auto file = dir / "config.json";
  write_file(file, "{\"user\": true}");
  // The journal now holds the user's text as original, and the file holds exactly the applied
  // text, so the next call finds no user edit to fold in.
  ASSERT_TRUE(apply({file}, 9526, {read_file(file)}, {R"({"user":true,"model":"vantrel/a"})"}));
  // Another instance refreshes it; the caller's original is not used.
  ASSERT_TRUE(apply({file}, kPort, {"ignored"}, {R"({"models":[{"id":"x"}],"user":true})"}));
  // The port, applied text and model ids come from the second call, the original from the first.
  // The `ignored` text appears nowhere, because a journal already existed.
  EXPECT_EQ(journal_of(file),
            (Journal{kPort, "{\"user\": true}", R"({"models":[{"id":"x"}],"user":true})", {"x"}}));
}

TEST(Apply, UserEditsBetweenConnectionsMoveIntoTheOriginal) {
  TempDir dir;
  const auto file = dir / "config.json";
  write_file(file, R"({"model":"gpt-5"})");
  ASSERT_TRUE(apply({file}, kPort, {read_file(file)},
                    {R"({"model":"vantrel/a","base":"http://127.0.0.1:9527/v1"})"}));
  // The user adds a setting and switches to another gateway model.
  write_file(file, R"({"model":"vantrel/b","base":"http://127.0.0.1:9527/v1","theme":"dark"})");
  // Compared with the applied text in the journal, the file differs in `model` and `theme`. The
  // theme is the user's and moves into the original. `vantrel/b` is still a gateway model, so the
  // original keeps `gpt-5`, and the unchanged `base` stays out of it.
  ASSERT_TRUE(apply({file}, kPort, {std::nullopt},
                    {R"({"model":"vantrel/c","base":"http://127.0.0.1:9527/v1","theme":"dark"})"}));
  const Journal j = journal_of(file);
  ASSERT_TRUE(j.original.has_value());
  // Compares values, not bytes: folding an edit in changes the original, so its layout is not
  // fixed here.
  EXPECT_EQ(json::write(*parse(file, *j.original)), R"({"model":"gpt-5","theme":"dark"})");
  ASSERT_TRUE(restore(file, kPort));
  EXPECT_EQ(json::write(*parse(file, read_file(file))), R"({"model":"gpt-5","theme":"dark"})");
  EXPECT_FALSE(fs::exists(journal_path(file)));
  // No journal is an answer, not an error: the result holds an empty optional.
  EXPECT_EQ(owner(file).value(), std::optional<std::uint16_t>());
}

// Both processes killed after a restore wrote the original back but before
// it deleted the journal (or after a first connect wrote the journal but not
// the file): the file holds the journal's original, and the next connect
// keeps that original as it is, comments and layout included.
TEST(Apply, AFileHoldingItsOriginalKeepsItByteForByte) {
  // The originals carry comments and spacing that reading and writing through the codec would
  // lose, so the byte comparisons fail if the text is rebuilt instead of kept.
  const std::pair<const char*, std::string> cases[] = {
      {"config.toml", "# mine\nmodel = \"o3\"   # usual\n\n[tui]\ntheme = \"dark\"\n"},
      {"config.yaml", "# mine\nmodel:\n  default: o3   # usual\nmemory_enabled: no\n"},
      {"settings.json", "{\n  // mine\n  \"model\": \"o3\",\n}\n"},
  };
  for (const auto& [name, original] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto file = dir / name;
    const std::string applied =
        serialize(file, boost::json::object{{"model", "vantrel/a"}}, "").value();
    write_file(file, original);
    ASSERT_TRUE(apply({file}, kPort, {original}, {applied}));
    // Sets up the interrupted state by hand: the journal from the first call remains while the
    // file is back to its original.
    write_file(file, original);

    ASSERT_TRUE(apply({file}, kPort, {original}, {applied}));
    // Taking the whole original for user edits of the applied text would fold it in and rewrite it
    // without its comments.
    EXPECT_EQ(journal_of(file).original, original);
    ASSERT_TRUE(restore(file, kPort));
    EXPECT_EQ(read_file(file), original);
  }
}

// A reconnect with a new model killed between its journal and its file
// leaves the text we wrote before; what the journal folds from it is nothing
// of the user's, so the original stays as stored.
TEST(Apply, AnEarlierTextOfOursFoldsToTheOriginalAsStored) {
  TempDir dir;
  const auto file = dir / "config.toml";
  const std::string original = "# mine\nmodel = \"o3\"   # usual\n";
  // Builds a text that differs between calls in the model name alone, so that name is the one
  // difference the journal has to judge.
  auto ours = [](std::string_view model) {
    return fmt::format(
        "model = \"vantrel/{}\"\nmodel_provider = \"vantrel\"\n\n[model_providers.vantrel]\n"
        "base_url = \"http://127.0.0.1:9527/v1\"\n",
        model);
  };
  write_file(file, original);
  ASSERT_TRUE(apply({file}, kPort, {original}, {ours("a")}));
  ASSERT_TRUE(apply({file}, kPort, {std::nullopt}, {ours("b")}));
  // The journal now says `b` was applied while the file holds `a`. Both values are the gateway's,
  // so this difference must not count as a user edit.
  write_file(file, ours("a"));

  ASSERT_TRUE(apply({file}, kPort, {std::nullopt}, {ours("b")}));
  // Checks the bytes, comment included, so an original that was parsed and written again with the
  // same values would fail.
  EXPECT_EQ(journal_of(file).original, original);
}

TEST(Apply, AnOwnedFileDeletedByTheUserGetsANullOriginal) {
  TempDir dir;
  const auto file = dir / "config.json";
  write_file(file, "{}");
  ASSERT_TRUE(apply({file}, kPort, {read_file(file)}, {R"({"a":1})"}));
  fs::remove(file);
  // The journal and the caller both offer `{}` as original, but the file is gone. Recording null
  // keeps a later restore from bringing back a file the user deleted.
  ASSERT_TRUE(apply({file}, kPort, {"{}"}, {R"({"a":2})"}));
  EXPECT_EQ(journal_of(file).original, std::nullopt);
}

TEST(Owner, UnreadableJournals) {
  TempDir dir;
  const auto file = dir / "config.json";
  // `owner` has three outcomes: a port, an empty optional when there is no journal, and an error
  // when there is one it cannot read.
  EXPECT_EQ(owner(file).value(), std::optional<std::uint16_t>());
  write_file(journal_path(file), "{not json");
  EXPECT_FALSE(owner(file).has_value());
  // `owns` turns that error into a plain no, and `restore` answers false without an error of its
  // own.
  EXPECT_FALSE(owns(file, kPort));
  EXPECT_FALSE(restore(file, kPort).value());
  // A journal that is not a record, or a directory in its place.
  write_file(journal_path(file), "[]");
  EXPECT_FALSE(owner(file).has_value());
  fs::remove(journal_path(file));
  fs::create_directory(journal_path(file));
  EXPECT_FALSE(owner(file).has_value());
  EXPECT_FALSE(owns(file, kPort));
}

TEST(PointsTo, ReadsTheFileWithTheCodec) {
  TempDir dir;
  const auto toml = dir / "config.toml", env = dir / ".env", json5 = dir / "c.json";
  write_file(toml, "# comment\n[p]\nbase_url = \"http://localhost:9527/v1\"\n");
  write_file(env, "URL=http://127.1:9527\n");
  write_file(json5, "{u: 'http://127.0.0.1:9526', /* c */}");
  EXPECT_TRUE(points_to(toml, kPort));
  EXPECT_TRUE(points_to(env, kPort));
  EXPECT_FALSE(points_to(json5, kPort));
  EXPECT_TRUE(points_to(json5, 9526));
  EXPECT_FALSE(points_to(dir / "missing.json", kPort));
  write_file(toml, "= broken");
  // A file that does not parse counts as not pointing at the port; the question has no error
  // result.
  EXPECT_FALSE(points_to(toml, kPort));
}

TEST(Adopt, RebuildsTheOriginalFromTheLegacyBackup) {
  TempDir dir;
  const auto file = dir / "settings.json";
  const std::string current =
      R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9527","KEEP":"1"},"model":"vantrel/a","x":1})";
  write_file(file, current);
  // The first path exists in the backup, the second does not, the third leads nowhere in the file
  // and must be harmless. `//x` reaches the top-level `x`, which is why `x` is gone from the
  // expected text.
  const std::vector<std::string> pointers = {"/env/ANTHROPIC_BASE_URL", "/model",
                                             "/missing/deep/key", "//x"};

  // The original starts from the current file and changes just the named members: the base URL
  // takes its backup value, while `model` and `x` have none and are removed. `KEEP` is not named
  // and survives, although the backup lacks it.
  ASSERT_TRUE(
      adopt(file, kPort, R"({"env":{"ANTHROPIC_BASE_URL":"https://api.example"}})", pointers));
  Journal j = journal_of(file);
  EXPECT_EQ(j.port, kPort);
  // The file's present text is recorded as applied, unchanged, so edits made after the adoption
  // can be told apart from it.
  EXPECT_EQ(j.applied, current);
  EXPECT_TRUE(j.model_ids.empty());
  EXPECT_EQ(j.original, R"({
  "env": {
    "ANTHROPIC_BASE_URL": "https://api.example",
    "KEEP": "1"
  }
})");

  // An existing journal, for any port, is left alone.
  const std::string before = read_file(journal_path(file));
  // Port 1 would show in the journal if it were rewritten; the byte comparison proves the call
  // succeeds without writing.
  ASSERT_TRUE(adopt(file, 1, std::nullopt, pointers));
  EXPECT_EQ(read_file(journal_path(file)), before);

  // Without a backup every named member goes.
  fs::remove(journal_path(file));
  ASSERT_TRUE(adopt(file, kPort, std::nullopt, pointers));
  EXPECT_EQ(journal_of(file).original, "{\n  \"env\": {\n    \"KEEP\": \"1\"\n  }\n}");

  EXPECT_FALSE(adopt(dir / "missing.json", kPort, std::nullopt, pointers).has_value());
  write_file(journal_path(dir / "bad.json"), "oops");
  EXPECT_FALSE(adopt(dir / "bad.json", kPort, std::nullopt, pointers).has_value());
}

TEST(JournalModelIds, AddsTheCompanionCatalogOfTheSamePortAndDirectory) {
  TempDir dir;
  const auto config = dir / "config.toml";
  const auto catalog = dir / "catalog.json";
  ASSERT_TRUE(apply({catalog, config}, kPort, {std::nullopt, std::nullopt},
                    {R"({"models":[{"slug":"c1"},{"slug":"c2"}]})",
                     "model_catalog_json = \"" + catalog.string() + "\"\n"}));
  Journal j = journal_of(config);
  // The shared `apply` already put c1 and c2 into this journal. Replacing them with `own` makes
  // sure the ids seen below come from looking up the catalog.
  j.model_ids = {"own"};
  // The journal's own ids come first, then those of the catalog in its order.
  EXPECT_EQ(journal_model_ids(config, j), (std::vector<std::string>{"own", "c1", "c2"}));

  // Another port's catalog, or one in another directory, adds nothing.
  Journal other = j;
  other.port = 9526;
  EXPECT_EQ(journal_model_ids(config, other), (std::vector<std::string>{"own"}));
  // Same port and file name, but one directory deeper, so the directory alone decides here.
  j.applied = "model_catalog_json = \"" + (dir / "sub" / "catalog.json").string() + "\"\n";
  EXPECT_EQ(journal_model_ids(config, j), (std::vector<std::string>{"own"}));
  // An applied text that does not parse names no catalog; the journal's own ids are still
  // returned.
  j.applied = "not toml =";
  EXPECT_EQ(journal_model_ids(config, j), (std::vector<std::string>{"own"}));
}

}  // namespace
}  // namespace vantrel::ownership
