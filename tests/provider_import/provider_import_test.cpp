/*
 * Checks how provider settings kept by other desktop tools are taken over into our own
 * configuration. Most tests build a small SQLite database under a temporary home, let `read` turn
 * its entries into candidates plus a count of skipped ones, and compare the results field by
 * field. The later tests leave the source databases aside: they call `candidate` and
 * `endpoint_key` directly for the URL rules, then hand candidates to `merge` and look in the
 * config store for the provider and its key. Each test makes its own temporary home where it needs
 * one, so no stored state passes from one test to another.
 */
#include "provider_import/provider_import.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "config/provider_checks.hpp"
#include "config/store.hpp"
#include "config/store_fixture.hpp"

namespace vantrel::provider_import {
namespace {

namespace fs = std::filesystem;
using config::ProviderKind;
using config::fixture::file_bytes;
using config::fixture::TempHome;

// A database of another tool under the temporary home, with only the
// columns we read.
fs::path make_source(const fs::path& path, const char* schema) {
  // SQLite can create a database file but not the folders above it, so the folders come first.
  fs::create_directories(path.parent_path());
  auto connection = config::fixture::raw(path);
  // An ASSERT_ macro would not compile here, because it returns without a value and this function
  // returns a path. A broken schema is therefore recorded as a failure and the test goes on.
  EXPECT_TRUE(connection.exec_batch(schema));
  return path;
}

// Values are bound to ?1, ?2 and so on, not pasted into the SQL, so the quotes and backslashes in
// the JSON and TOML samples arrive unchanged.
void insert(const fs::path& path, std::string_view sql,
            std::initializer_list<config::db::Param> row) {
  config::fixture::raw_run(path, sql, row);
}

// Creates the table without rows. Errors uses it in that state as the empty source.
fs::path ccswitch_db(const TempHome& home) {
  return make_source(
      home.root() / ".cc-switch" / "cc-switch.db",
      "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT)");
}

// `settings` is stored as plain text without a check, which lets a test put in a row that is not
// JSON at all.
void ccswitch_row(const fs::path& db, std::string_view id, std::string_view app_type,
                  std::string_view name, std::string_view settings) {
  insert(db, "INSERT INTO providers (id, app_type, name, settings_config) VALUES (?1, ?2, ?3, ?4)",
         {id, app_type, name, settings});
}

// SQLite records the write-ahead-log mode in the database file itself, so connections opened later
// find it in that mode without setting it again.
fs::path pelmora_db(const TempHome& home) {
  // In write-ahead-log mode, as a desktop application's database may be.
  return make_source(
      home.root() / ".pelmora" / "pelmora.db",
      "PRAGMA journal_mode = WAL; CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT)");
}

// Works out the expected id apart from the importer: the source stays readable and the identity is
// hashed. For "ccswitch" and "codex:c1" this is "import-ccswitch-" and the 64 hex digits of the
// hash of "codex:c1".
std::string id_of(std::string_view source, std::string_view identity) {
  return fmt::format("import-{}-{}", source, crypto::sha256_hex(identity));
}

// A claude row's settings with the given environment.
std::string claude(std::string_view env) {
  // In a fmt string a doubled brace prints one brace, and the {} in the middle takes `env`. With
  // "A":"b" as `env` the result is {"env":{"A":"b"}}.
  return fmt::format(R"({{"env":{{{}}}}})", env);
}

// Thirteen rows go in: four usable ones, then one of an app type that is not imported and eight
// broken ones. A bad row must add to the count without stopping the rows around it.
TEST(ProviderImportRead, CcSwitchRowsBecomeCandidatesOrAreCounted) {
  TempHome home;
  const fs::path db = ccswitch_db(home);
  // Codex: an empty token in the active table beats the auth file's key.
  ccswitch_row(db, "c1", "codex", "Codex relay", R"({
    "config": "model_provider = \"relay\"\nmodel = \"gpt-5\"\n[model_providers.relay]\nbase_url = \" https://relay.example.com/v1// \"\nexperimental_bearer_token = \"\"\n[model_providers.other]\nbase_url = \"https://other.example.com\"\n",
    "auth": {"OPENAI_API_KEY": "sk-auth"}})");
  // Codex without a token (one that is no string): the auth key, trimmed.
  ccswitch_row(
      db, "c2", "codex", "Second",
      R"({"config": "model_provider = \"p\"\n[model_providers.p]\nbase_url = \"https://two.example.com\"\nexperimental_bearer_token = 5\n",
                   "auth": {"OPENAI_API_KEY": "  sk-two \n"}})");
  // Claude: a blank auth token gives way to the API key; OpenRouter's /v1 goes.
  ccswitch_row(
      db, "a1", "claude", "Router",
      claude(R"("ANTHROPIC_BASE_URL":"https://OpenRouter.ai/api/v1/","ANTHROPIC_AUTH_TOKEN":"  ",
                         "ANTHROPIC_API_KEY":"sk-ant","ANTHROPIC_MODEL":"claude-x")"));
  // Claude desktop: the auth token wins; a blank name gets the default.
  ccswitch_row(db, "d1", "claude-desktop", "  ",
               claude(R"("ANTHROPIC_BASE_URL":"http://127.0.0.1:8080","ANTHROPIC_AUTH_TOKEN":"tok",
                         "ANTHROPIC_API_KEY":"sk-ignored","ANTHROPIC_MODEL":7)"));
  // Skipped rows.
  ccswitch_row(db, "g1", "gemini", "Gemini",
               R"({"env":{"GOOGLE_GEMINI_BASE_URL":"https://g.example.com"}})");
  // Text that does not parse costs this one row. The other source keeps its providers in a single
  // JSON value, so there the same defect fails the whole read.
  ccswitch_row(db, "b1", "claude", "Broken", "{not json");
  // A key without a base URL is not enough for a candidate.
  ccswitch_row(db, "b2", "claude", "No URL", claude(R"("ANTHROPIC_API_KEY":"k")"));
  // User info in the URL rules the row out even over HTTPS. The missing key is not the cause,
  // since "c1" above becomes a candidate with an empty key.
  ccswitch_row(db, "b3", "claude", "User info",
               claude(R"("ANTHROPIC_BASE_URL":"https://me:pw@api.example.com")"));
  // The host merely starts with the loopback address. Plain HTTP is accepted for the exact
  // loopback host, so a prefix comparison would wrongly let this row through.
  ccswitch_row(
      db, "b4", "claude", "Remote HTTP",
      claude(R"("ANTHROPIC_BASE_URL":"http://127.0.0.1.evil.example/","ANTHROPIC_API_KEY":"k")"));
  ccswitch_row(db, "b5", "claude", "Plain HTTP",
               claude(R"("ANTHROPIC_BASE_URL":"http://api.example.com","ANTHROPIC_API_KEY":"k")"));
  // The outer JSON is valid here; the TOML text inside it has an unclosed array.
  ccswitch_row(db, "b6", "codex", "Bad TOML", R"({"config":"model_provider = ["})");
  // The active provider has no table of its own. The table "p" is complete, but it must not be
  // used as a substitute.
  ccswitch_row(
      db, "b7", "codex", "No table",
      R"({"config":"model_provider = \"gone\"\n[model_providers.p]\nbase_url = \"https://p.example.com\"\n"})");
  ccswitch_row(db, "b8", "codex", "URL not text",
               R"({"config":"model_provider = \"p\"\n[model_providers.p]\nbase_url = 5\n"})");
  // Taken after the last insert and before the first read, so a later difference can come only
  // from reading.
  const std::string before = file_bytes(db);

  auto result = read(home.root(), "ccswitch");
  ASSERT_TRUE(result) << result.error().chain();
  // The gemini row and b1 to b8.
  EXPECT_EQ(result->skipped, 9u);
  // Must stop the test on failure, because the lines below index the four candidates. They come in
  // the order of the inserts.
  ASSERT_EQ(result->candidates.size(), 4u);

  const auto& codex = result->candidates[0];
  // The identity joins app type and row id, so two rows with the same id under different app types
  // keep separate ids.
  EXPECT_EQ(codex.provider.id, id_of("ccswitch", "codex:c1"));
  EXPECT_EQ(codex.provider.id.size(), std::string("import-ccswitch-").size() + 64);
  EXPECT_EQ(codex.provider.name, "Codex relay");
  EXPECT_EQ(codex.provider.base_url, "https://relay.example.com/v1");
  EXPECT_EQ(codex.provider.kind, ProviderKind::OpenAiCompatible);
  EXPECT_EQ(codex.provider.api_type, "chat_completions");
  EXPECT_EQ(codex.provider.test_model, "gpt-5");
  EXPECT_TRUE(codex.provider.enabled);
  EXPECT_EQ(codex.provider.preset, "");
  EXPECT_EQ(codex.key, "");

  const auto& second = result->candidates[1];
  EXPECT_EQ(second.key, "sk-two");
  // The config of this row names no model, which leaves the field empty and does not skip the row.
  EXPECT_EQ(second.provider.test_model, "");

  const auto& router = result->candidates[2];
  EXPECT_EQ(router.provider.id, id_of("ccswitch", "claude:a1"));
  // The host is recognised whatever its letter case, while the stored URL below keeps the spelling
  // of the source.
  EXPECT_EQ(router.provider.kind, ProviderKind::OpenRouter);
  // The last slash goes first, then the "/v1" it was hiding: ".../api/v1/" becomes ".../api/v1"
  // and then ".../api".
  EXPECT_EQ(router.provider.base_url, "https://OpenRouter.ai/api");
  EXPECT_EQ(router.provider.api_type, "messages");
  EXPECT_EQ(router.provider.test_model, "claude-x");
  EXPECT_EQ(router.key, "sk-ant");

  const auto& desktop = result->candidates[3];
  EXPECT_EQ(desktop.provider.id, id_of("ccswitch", "claude-desktop:d1"));
  EXPECT_EQ(desktop.provider.name, "Imported provider");
  EXPECT_EQ(desktop.key, "tok");
  // The model in this row is the number 7. A value that is not a string counts as absent.
  EXPECT_EQ(desktop.provider.test_model, "");

  // The same entries give the same ids on every read, and the source is
  // never written.
  auto again = read(home.root(), "ccswitch");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->candidates, result->candidates);
  EXPECT_EQ(file_bytes(db), before);
  // In its default mode SQLite writes a rollback journal with this suffix beside the database
  // during a write; none may be left there.
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
}

// Here a single row holds the whole provider list as JSON. Of its six entries, the gemini one and
// the bare number 7 are skipped, while the entry with an empty id is kept.
TEST(ProviderImportRead, PelmoraEntries) {
  TempHome home;
  const fs::path db = pelmora_db(home);
  // Must be ignored by its key. If `read` parsed this value as well, the whole read would fail.
  insert(db, "INSERT INTO app_meta (key, value) VALUES (?1, ?2)",
         {std::string_view("theme"), std::string_view("not json")});
  insert(db, "INSERT INTO app_meta (key, value) VALUES (?1, ?2)",
         {std::string_view("models"), std::string_view(R"({"providers":[
    {"kind":"anthropic","id":"ant","name":"Anthropic","apiBase":"","apiKey":" k1 ","defaultModel":"ant/claude-1","models":["m0"]},
    {"kind":"openai","id":"oai","name":"OpenAI","apiBase":"  ","defaultModel":"oai/","models":["gpt-x","gpt-y"]},
    {"kind":"openai","id":"own","name":"Own","apiBase":"https://own.example.com/v1/","defaultModel":"ant/claude-1","models":[5]},
    {"kind":"gemini","id":"gem","name":"Gemini","apiBase":"https://g.example.com"},
    {"kind":"openai","id":"","name":"No id","apiBase":"https://noid.example.com"},
    7
  ]})")});
  const std::string before = file_bytes(db);

  auto result = read(home.root(), "pelmora");
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->skipped, 2u);
  ASSERT_EQ(result->candidates.size(), 4u);

  const auto& ant = result->candidates[0].provider;
  EXPECT_EQ(ant.id, id_of("pelmora", "models:ant"));
  // An empty `apiBase` stands for the default address of the entry's kind. The blank one of the
  // next entry is treated the same way.
  EXPECT_EQ(ant.base_url, "https://api.anthropic.com");
  EXPECT_EQ(ant.api_type, "messages");
  // The default model is written as provider id, slash, model. "ant/claude-1" in the entry "ant"
  // gives "claude-1", which takes precedence over "m0" in its model list.
  EXPECT_EQ(ant.test_model, "claude-1");
  EXPECT_EQ(result->candidates[0].key, "k1");

  const auto& oai = result->candidates[1].provider;
  EXPECT_EQ(oai.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(oai.api_type, "chat_completions");
  EXPECT_EQ(oai.test_model, "gpt-x");  // "oai/" names no model

  const auto& own = result->candidates[2].provider;
  EXPECT_EQ(own.base_url, "https://own.example.com/v1");
  EXPECT_EQ(own.test_model, "");  // another provider's default; models[0] is no string

  // An empty "/id" is still an identity ("models:").
  EXPECT_EQ(result->candidates[3].provider.id, id_of("pelmora", "models:"));
  EXPECT_EQ(file_bytes(db), before);
}

TEST(ProviderImportRead, Errors) {
  TempHome home;
  // The source name is valid here, so the empty home path alone causes the error.
  EXPECT_EQ(read(fs::path(), "ccswitch").error().message(), "Home directory unavailable");
  // Source names must match exactly, including case.
  EXPECT_EQ(read(home.root(), "CCSwitch").error().message(), "Unknown import source");
  EXPECT_EQ(read(home.root(), "").error().message(), "Unknown import source");

  // A missing database is not created.
  for (const char* source : {"ccswitch", "pelmora"}) {
    auto missing = read(home.root(), source);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Could not open the source database. Make sure the app is installed on this device.");
    // `message` gives the top line, meant for the user; at least one line with the underlying
    // cause must follow it.
    EXPECT_GE(missing.error().lines().size(), 2u);
  }
  EXPECT_FALSE(fs::exists(home.root() / ".cc-switch"));
  // With the folder present, an open that creates missing files would succeed and leave an empty
  // database behind. In the loop above the missing folder alone would have prevented that.
  fs::create_directories(home.root() / ".pelmora");
  EXPECT_FALSE(read(home.root(), "pelmora"));
  EXPECT_FALSE(fs::exists(home.root() / ".pelmora" / "pelmora.db"));

  // A database without the table: the database's own message, alone.
  make_source(home.root() / ".pelmora" / "pelmora.db", "CREATE TABLE other (x)");
  auto no_table = read(home.root(), "pelmora");
  ASSERT_FALSE(no_table);
  // One line means that the advice about installing the app was not put on top: the database did
  // open, so that advice would mislead.
  EXPECT_EQ(no_table.error().lines().size(), 1u);
  EXPECT_NE(no_table.error().message().find("app_meta"), std::string::npos);

  // A "models" value that is not JSON fails the whole read.
  TempHome other;
  const fs::path db = pelmora_db(other);
  insert(db, "INSERT INTO app_meta (key, value) VALUES ('models', ?1)",
         {std::string_view("{oops")});
  auto invalid = read(other.root(), "pelmora");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Invalid Pelmora provider configuration");
  EXPECT_EQ(invalid.error().lines().size(), 2u);

  // An empty source: nothing, nothing skipped.
  TempHome empty;
  ccswitch_db(empty);
  // The table exists but has no rows. That is a success with nothing in it, unlike a missing
  // database.
  auto none = read(empty.root(), "ccswitch");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->candidates.empty());
  EXPECT_EQ(none->skipped, 0u);
}

// Runs `candidate` alone over base URLs, with the entry, name and key held constant, so the URL
// decides each outcome.
TEST(ProviderImportCandidate, BaseUrlRules) {
  struct Case {
    std::string_view base_url;
    std::optional<std::string_view> stored;  // none: no candidate
    ProviderKind kind = ProviderKind::OpenAiCompatible;
  };
  const Case cases[] = {
      {" https://api.example.com/v1/// \t", "https://api.example.com/v1"},
      {"https://openrouter.ai/api/v1/", "https://openrouter.ai/api", ProviderKind::OpenRouter},
      {"https://openrouter.ai/v1/v1", "https://openrouter.ai", ProviderKind::OpenRouter},
      {"https://api.openrouter.ai/v1", "https://api.openrouter.ai/v1"},
      {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1"},
      {"http://localhost/", "http://localhost"},
      {"http://127.0.0.1.evil.example", std::nullopt},
      {"http://api.example.com", std::nullopt},
      {"https://user@api.example.com", std::nullopt},
      {"https://:secret@api.example.com", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"ftp://files.example.com", std::nullopt},
      {"  /// ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = candidate("ccswitch", "claude:x", "Name", c.base_url, "  key  ");
    // Ends the test on a mismatch, so `stored` is not dereferenced below for a row that expects no
    // candidate.
    ASSERT_EQ(got.has_value(), c.stored.has_value()) << c.base_url;
    if (!got) continue;
    EXPECT_EQ(got->provider.base_url, *c.stored) << c.base_url;
    EXPECT_EQ(got->provider.kind, c.kind) << c.base_url;
    EXPECT_EQ(got->key, "key");
    // `candidate` leaves the API type empty; the candidates returned by `read` carry one.
    EXPECT_EQ(got->provider.api_type, "");
    // An accepted candidate must also pass the check for configured providers, so the two sets of
    // rules have to agree.
    EXPECT_TRUE(config::validate_provider(got->provider));
  }
  // An empty identity is refused even with a good URL. An empty id inside an entry is different,
  // because its identity "models:" still has text.
  EXPECT_FALSE(candidate("ccswitch", "", "Name", "https://api.example.com", "k"));
}

TEST(ProviderImportEndpoint, SameEndpointSameKey) {
  // One pair per kind of difference that must not matter: host case and trailing slash, port 443
  // for HTTPS, port 80 for HTTP, and a path with ".." in it.
  const std::pair<std::string_view, std::string_view> equal[] = {
      {"https://API.Example.com/v1", "https://api.example.com/v1/"},
      {"https://api.example.com:443/v1", " https://api.example.com/v1 "},
      {"http://LOCALHOST:80/", "http://localhost"},
      {"https://api.example.com/a/../v1", "https://api.example.com/v1"},
  };
  for (const auto& [a, b] : equal) EXPECT_EQ(endpoint_key(a), endpoint_key(b)) << a << " / " << b;
  EXPECT_NE(endpoint_key("https://api.example.com:8443/v1"),
            endpoint_key("https://api.example.com/v1"));
  EXPECT_NE(endpoint_key("https://api.example.com/v2"), endpoint_key("https://api.example.com/v1"));
  // Text that is no URL still gets a key: it is trimmed and loses its trailing slashes.
  EXPECT_EQ(endpoint_key(" not a url// "), "not a url");

  config::Provider mine;
  mine.id = "mine";
  // Has the same endpoint key as the URL of `same_endpoint`, though the two texts differ in case,
  // port and last slash.
  mine.base_url = "https://API.example.com:443/v1/";
  config::Provider same_endpoint;
  same_endpoint.id = "import-x";
  same_endpoint.base_url = "https://api.example.com/v1";
  config::Provider same_id;
  same_id.id = "mine";
  // Another address, so this one can match only through its id.
  same_id.base_url = "https://other.example.com";
  config::Provider fresh;
  fresh.id = "import-y";
  // Differs from the configured address in the path alone, which is enough to make it a new
  // provider.
  fresh.base_url = "https://api.example.com/v2";
  const std::vector<config::Provider> configured{mine};
  EXPECT_TRUE(already_imported(configured, same_endpoint));
  EXPECT_TRUE(already_imported(configured, same_id));
  EXPECT_FALSE(already_imported(configured, fresh));
  EXPECT_FALSE(already_imported({}, fresh));
}

// `string` takes the key from auth.OPENAI_API_KEY. A null key, an `auth` that is no object and a
// root that is an array give an empty string, not an error.
TEST(ProviderImportString, OpenAiKeyOfAuth) {
  EXPECT_EQ(string(*json::parse(R"({"auth":{"OPENAI_API_KEY":"sk"}})")), "sk");
  EXPECT_EQ(string(*json::parse(R"({"auth":{"OPENAI_API_KEY":null}})")), "");
  EXPECT_EQ(string(*json::parse(R"({"auth":"sk"})")), "");
  EXPECT_EQ(string(*json::parse(R"([1])")), "");
}

// Members are initialised in the order they are declared, and the store needs the path from
// `home`, so `home` must stay first. GoogleTest builds a new fixture object for each test, which
// gives each one its own store.
class ProviderImportMerge : public ::testing::Test {
 protected:
  TempHome home;
  std::shared_ptr<config::ConfigStore> store = config::fixture::open_store(home.db_path());

  // Goes through `candidate`, so `merge` receives the hashed id and the cleaned URL. Callers must
  // pass a URL that `candidate` accepts.
  static Candidate make(std::string_view entry, std::string_view base_url, std::string_view key) {
    auto c = candidate("ccswitch", entry, "Imported", base_url, key);
    if (!c) ADD_FAILURE() << "no candidate for " << base_url;
    return *c;
  }
  std::size_t count(const std::string& id) const {
    const auto providers = store->read().providers;
    return static_cast<std::size_t>(std::ranges::count(providers, id, &config::Provider::id));
  }
};

TEST_F(ProviderImportMerge, AddsOnceWithItsKey) {
  ASSERT_TRUE(store);
  const Candidate first = make("codex:1", "https://one.example.com/v1", "sk-one");
  const Candidate keyless = make("codex:2", "https://two.example.com", "");
  // Round 0 adds both candidates. Round 1 repeats the same calls and must change nothing.
  for (int round = 0; round < 2; ++round) {
    const auto expected = round == 0 ? MergeOutcome::Added : MergeOutcome::AlreadyPresent;
    EXPECT_EQ(merge(*store, first), expected);
    EXPECT_EQ(merge(*store, keyless), expected);
  }
  EXPECT_EQ(count(first.provider.id), 1u);
  EXPECT_EQ(count(keyless.provider.id), 1u);
  // New providers go to the end of the list, and `keyless` was the last one added.
  EXPECT_EQ(store->read().providers.back(), keyless.provider);
  EXPECT_EQ(store->read_secret(config::provider_account(first.provider.id)), "sk-one");
  // Asks the table directly, to show that an empty key leaves no row at all instead of a row with
  // an empty secret.
  EXPECT_TRUE(config::fixture::raw_column(home.db_path(),
                                          "SELECT account FROM credentials WHERE account = ?1",
                                          {config::provider_account(keyless.provider.id)})
                  .empty());

  // A provider the user made by hand at the same endpoint: nothing stored,
  // not even the key.
  const Candidate same_endpoint = make("claude:3", "https://ONE.example.com:443/v1/", "sk-other");
  // The id is new because the entry is "claude:3", so the match rests on the endpoint: without
  // case, default port and last slash the URL equals that of `first`.
  EXPECT_EQ(merge(*store, same_endpoint), MergeOutcome::AlreadyPresent);
  EXPECT_EQ(count(same_endpoint.provider.id), 0u);
  EXPECT_EQ(store->read_secret(config::provider_account(same_endpoint.provider.id)), std::nullopt);
}

TEST_F(ProviderImportMerge, FailedWriteStoresNeitherProviderNorKey) {
  ASSERT_TRUE(store);
  // The trigger makes SQLite abort updates of this table, so the store's write fails partway
  // through the merge.
  config::fixture::raw_run(home.db_path(),
                           "CREATE TRIGGER refuse BEFORE UPDATE ON app_meta "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Candidate c = make("codex:1", "https://one.example.com", "sk-one");
  auto failed = merge(*store, c);
  ASSERT_FALSE(failed);
  // Has to go before the last merge, which needs a working write.
  config::fixture::raw_run(home.db_path(), "DROP TRIGGER refuse");
  EXPECT_EQ(count(c.provider.id), 0u);
  EXPECT_EQ(store->read_secret(config::provider_account(c.provider.id)), std::nullopt);
  // Added, not AlreadyPresent: the failed attempt must leave no trace that a retry would take for
  // an existing provider.
  EXPECT_EQ(merge(*store, c), MergeOutcome::Added);
}

// Six threads each merge the same six candidates, 36 calls in total. Six must report Added and the
// other 30 AlreadyPresent. If looking for the id and adding the provider were separate steps, two
// threads could both find it missing and store it twice.
TEST_F(ProviderImportMerge, ConcurrentImportsStoreEachIdOnce) {
  ASSERT_TRUE(store);
  std::vector<Candidate> candidates;
  for (int i = 0; i < 6; ++i) {
    // Each candidate has its own host; with a shared endpoint, later ones would count as already
    // present.
    candidates.push_back(make(fmt::format("codex:{}", i), fmt::format("https://p{}.example.com", i),
                              fmt::format("sk-{}", i)));
  }
  const std::size_t before = store->read().providers.size();
  std::atomic<int> added{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // The threads only count outcomes, and the checks run after the join. Capturing by reference
    // works because the join comes before the locals are destroyed.
    threads.emplace_back([&] {
      for (const Candidate& c : candidates) {
        auto outcome = merge(*store, c);
        if (!outcome)
          ++failed;
        else if (*outcome == MergeOutcome::Added)
          ++added;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(added, 6);
  EXPECT_EQ(store->read().providers.size(), before + candidates.size());
  for (const Candidate& c : candidates) {
    EXPECT_EQ(count(c.provider.id), 1u);
    EXPECT_EQ(store->read_secret(config::provider_account(c.provider.id)), c.key);
  }
}

}  // namespace
}  // namespace vantrel::provider_import
