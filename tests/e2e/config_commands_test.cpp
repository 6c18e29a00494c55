// The provider, import, model, route and policy commands end to end: the
// real binary, its database in a temporary HOME, the page's calls over the
// loopback UI transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/crypto.hpp"
#include "config/text.hpp"
#include "e2e/config_support.hpp"

namespace vantrel::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Supplies a valid provider for each test to vary. The test model has a space on both sides, so a
// model read back as "gpt-test" shows that the save trimmed it. The key is not part of the record;
// commands take it as a separate argument.
config::Provider provider(std::string id, std::string base_url = "https://api.example.com/v1") {
  config::Provider p;
  p.id = std::move(id);
  p.name = "Provider";
  p.base_url = std::move(base_url);
  p.api_type = "chat_completions";
  p.test_model = " gpt-test ";
  p.enabled = true;
  return p;
}

// Keeps the order of the list, so an ElementsAre on the result checks the position of the entries
// as well as their presence. A value of another shape makes as_array or at throw, which fails the
// test.
std::vector<std::string> ids_of(const bj::value& list) {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.emplace_back(item.at("id").as_string());
  return out;
}

TEST_F(ConfigCommandsTest, ProviderChecksRefuseAndStoreNothing) {
  start();
  // Turning the whole document into one string lets a single comparison after the refusals notice
  // a change in any field that is written out.
  const std::string before = record(document(home_));
  const std::string bad_id =
      "Provider ID may contain only letters, numbers, hyphens and underscores";
  const std::string bad_url = "Provider URL must use HTTPS or loopback HTTP";
  struct Case {
    std::string id;
    std::string name;
    std::string url;
    std::string error;
  };
  // Some rows pin the order of the checks: "a.b" with a blank name is answered with the
  // missing-name text, so blanks are looked for before the characters of the id. The URL rows show
  // that the scheme is matched as written: upper-case HTTPS and a leading space are both refused.
  const Case cases[] = {
      {"a b", "P", "https://x.example", bad_id},
      {"a.b", "P", "https://x.example", bad_id},
      {"caf\u00e9", "P", "https://x.example", bad_id},
      {"a.b", "  ", "https://x.example", "Provider ID and name are required"},
      {"  ", "P", "https://x.example", "Provider ID and name are required"},
      {"p", "P", "HTTPS://x.example", bad_url},
      {"p", "P", " https://x.example", bad_url},
      {"p", "P", "http://localhost.example", bad_url},
      {"p", "P", "http://10.0.0.1:8080", bad_url},
      {"p", "P", "http://127.0.0.1.evil.example", bad_url},
      // Only the end, a port or a path may follow the loopback name.
      {"p", "P", "http://localhost?x=1", bad_url},
      {"p", "P", "http://localhost#f", bad_url},
      {"p", "P", "http://127.0.0.1?x", bad_url},
      // User information is not the host.
      {"p", "P", "http://127.0.0.1:80@evil.example", bad_url},
      {"p", "P", "http://localhost@evil.example/v1", bad_url},
  };
  for (const Case& c : cases) {
    config::Provider p = provider(c.id, c.url);
    p.name = c.name;
    EXPECT_EQ(error("save_provider", args({{"provider", record(p)}, {"apiKey", text("sk")}})),
              c.error)
        << c.id << " " << c.url;
  }
  EXPECT_EQ(record(document(home_)), before);

  // Loopback HTTP with or without port and path passes, as does any HTTPS.
  for (const char* url : {"http://localhost", "http://127.0.0.1:8080/v1", "http://localhost/v1",
                          "https://x.example"}) {
    // The id "loop" is saved four times with neither creating nor originalId, so the later passes
    // meet a provider that already exists and must still succeed.
    EXPECT_TRUE(
        ok("save_provider", args({{"provider", record(provider("loop", url))}})).is_object())
        << url;
  }
}

TEST_F(ConfigCommandsTest, ProviderKeyFollowsItsIdAndLeavesWithIt) {
  start();
  // A trimmed id and a trimmed key; the test model is added once.
  const std::string first = args({{"provider", record(provider("  p1 "))},
                                  {"apiKey", text(" sk-one \n")},
                                  {"addTestModel", "true"},
                                  {"creating", "true"}});
  bj::value snap = ok("save_provider", first);
  EXPECT_THAT(ids_of(snap.at("providers")), ElementsAre("p1"));
  EXPECT_EQ(snap.at("providers").at(0).at("has_api_key"), true);
  EXPECT_EQ(stored_key(home_, "provider:p1"), "sk-one");
  // Without the creating flag a known id means an update. The same test model is asked for again
  // here, and the list must still hold one model afterwards.
  snap =
      ok("save_provider", args({{"provider", record(provider("p1"))}, {"addTestModel", "true"}}));
  ASSERT_EQ(snap.at("models").as_array().size(), 1u);
  EXPECT_EQ(snap.at("models").at(0).at("model_id"), "gpt-test");
  EXPECT_EQ(snap.at("models").at(0).at("provider_id"), "p1");

  // Creating with a taken id changes nothing.
  EXPECT_EQ(error("save_provider", first), "Provider ID already exists");

  // A blank key keeps the stored one; a rename moves key and models.
  ok("save_provider", args({{"provider", record(provider("p1"))}, {"apiKey", text("   ")}}));
  EXPECT_EQ(stored_key(home_, "provider:p1"), "sk-one");
  // originalId names the provider as stored, while the record carries the new id. No key is sent,
  // so finding "sk-one" under provider:p2 proves that the credential row moved with the id.
  snap =
      ok("save_provider", args({{"provider", record(provider("p2"))}, {"originalId", text("p1")}}));
  EXPECT_THAT(ids_of(snap.at("providers")), ElementsAre("p2"));
  EXPECT_EQ(snap.at("models").at(0).at("provider_id"), "p2");
  EXPECT_EQ(stored_key(home_, "provider:p2"), "sk-one");
  EXPECT_EQ(stored_key(home_, "provider:p1"), std::nullopt);

  // Renaming onto another provider's id, or from one deleted meanwhile, fails.
  ok("save_provider", args({{"provider", record(provider("p3"))}}));
  // Both p2 and p3 exist here. Going through with the rename would merge two providers, so it is
  // refused, and p2 must still have its key afterwards.
  EXPECT_EQ(error("save_provider",
                  args({{"provider", record(provider("p3"))}, {"originalId", text("p2")}})),
            "Provider ID already exists");
  EXPECT_EQ(error("save_provider",
                  args({{"provider", record(provider("p4"))}, {"originalId", text("gone")}})),
            "Provider no longer exists");
  EXPECT_EQ(stored_key(home_, "provider:p2"), "sk-one");

  // Deleting takes the models and the key: a later provider of that id,
  // perhaps at another address, does not inherit the key.
  snap = ok("delete_provider", args({{"id", text("p2")}}));
  EXPECT_THAT(ids_of(snap.at("providers")), ElementsAre("p3"));
  EXPECT_TRUE(snap.at("models").as_array().empty());
  EXPECT_EQ(stored_key(home_, "provider:p2"), std::nullopt);
  snap = ok("save_provider",
            args({{"provider", record(provider("p2", "https://elsewhere.example"))}}));
  // Index 1, because p3 stayed in the list and the new p2 was appended behind it. This save
  // carries no key, so a true flag could come only from a credential row left over from the
  // deleted provider.
  EXPECT_EQ(snap.at("providers").at(1).at("has_api_key"), false);

  // An unknown id is no error.
  EXPECT_TRUE(ok("delete_provider", args({{"id", text("P3")}})).is_object());
  // "P3" differs from the stored "p3" in case alone, so this answer shows that provider ids are
  // compared case-sensitively.
  EXPECT_EQ(error("test_provider", args({{"id", text("P3")}})), "Provider not found");
}

TEST_F(ConfigCommandsTest, ProviderTestsReachTheDraftsAddress) {
  FakeUpstream upstream;
  start();
  config::Provider p = provider("local", upstream.url("/v1"));
  for (const char* url : {"http://evil.example", "http://localhost?x=1"}) {
    EXPECT_EQ(error("test_provider_draft", args({{"provider", record(provider("x", url))}})),
              "Provider URL must use HTTPS or loopback HTTP")
        << url;
  }
  // The reply must be queued before the command is sent, because the command does not answer until
  // its request to the upstream is finished.
  upstream.push(Reply::json(200, chat_answer("OK")));
  EXPECT_EQ(
      ok("test_provider_draft", args({{"provider", record(p)}, {"apiKey", text("sk-draft")}})),
      "Test request succeeded.");
  // Fatal on purpose: the next line indexes the first request. The count also pins that one test
  // command sends exactly one request.
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].header("authorization"), "Bearer sk-draft");

  // The stored provider is tested with its stored key.
  ok("save_provider", args({{"provider", record(p)}, {"apiKey", text("sk-stored")}}));
  // test_provider is given nothing but the id, so both the address and the bearer key have to come
  // from storage. The upstream's request list keeps growing, hence a size of 2 and index 1 below.
  upstream.push(Reply::json(200, chat_answer("OK")));
  EXPECT_EQ(ok("test_provider", args({{"id", text("local")}})), "Test request succeeded.");
  ASSERT_EQ(upstream.requests().size(), 2u);
  EXPECT_EQ(upstream.requests()[1].header("authorization"), "Bearer sk-stored");
}

// The snapshot carries the recovery notice as written, and none at all when
// the notice cannot be read.
TEST_F(ConfigCommandsTest, RecoveryNoticeIsTheFileOrNothing) {
  start();
  // The name of the notice file contains the proxy's port, so the port has to be asked from the
  // running binary before the path can be built.
  const auto port = ok("get_snapshot").at("proxy").at("port").as_int64();
  const fs::path notice = home_.path() / ".vantrel" / fmt::format("recovery-{}.txt", port);
  // A directory under the notice's name cannot be read as a file. Unlike removed permission bits,
  // this also holds when the tests run as root. It stays empty, so the plain remove below can
  // delete it.
  fs::create_directories(notice);
  EXPECT_EQ(ok("get_snapshot").at("recovery_notice"), nullptr);
  fs::remove(notice);
  // The stream is a temporary, destroyed at the end of this statement. The text is therefore
  // flushed and the file closed before the next command reads it.
  std::ofstream(notice, std::ios::binary)
      << "2026-01-02T03:04:05+00:00: Agent configuration recovery completed.";
  EXPECT_EQ(ok("get_snapshot").at("recovery_notice"),
            "2026-01-02T03:04:05+00:00: Agent configuration recovery completed.");
}

// ---- import ----

fs::path ccswitch_source(const TempHome& home) {
  const fs::path path = home.path() / ".cc-switch" / "cc-switch.db";
  fs::create_directories(path.parent_path());
  auto connection = config::db::Connection::open(path);
  // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be used
  // in a function that returns a path.
  EXPECT_TRUE(connection);
  EXPECT_TRUE(connection->exec_batch(
      "CREATE TABLE providers (id TEXT, app_type TEXT, name TEXT, settings_config TEXT)"));
  return path;
}

void claude_row(const fs::path& db, std::string_view id, std::string_view url,
                std::string_view key) {
  auto connection = config::db::Connection::open(db);
  ASSERT_TRUE(connection);
  const std::string settings = fmt::format(
      R"({{"env":{{"ANTHROPIC_BASE_URL":{},"ANTHROPIC_API_KEY":{}}}}})", text(url), text(key));
  ASSERT_TRUE(connection->run("INSERT INTO providers VALUES (?1, 'claude', ?2, ?3)",
                              {id, std::string_view("Imported"), std::string_view(settings)}));
}

// Computes the id an imported row is expected to get. It depends on the app type and the row's own
// id, not on its address or key: row "a" becomes "import-ccswitch-" followed by the SHA-256 of
// "claude:a" in hex. The tests can therefore name imported providers in advance.
std::string import_id(std::string_view row) {
  return fmt::format("import-ccswitch-{}", crypto::sha256_hex(fmt::format("claude:{}", row)));
}

TEST_F(ConfigCommandsTest, ImportCountsAndNeverDuplicates) {
  const fs::path source = ccswitch_source(home_);
  claude_row(source, "a", "https://a.example.com", "sk-a");
  claude_row(source, "b", "https://b.example.com/", "");
  claude_row(source, "plain", "http://remote.example.com",
             "sk-plain");  // plain HTTP elsewhere: unusable
  claude_row(source, "mine", "https://MINE.example.com//", "sk-mine");  // the user's own endpoint
  start();
  ok("save_provider", args({{"provider", record(provider("hand", "https://mine.example.com"))}}));

  // Source names are matched exactly: the same word in lower case is accepted below. The name
  // after it is a known source whose database does not exist in this HOME, so it gets a different
  // answer.
  EXPECT_EQ(error("import_providers", args({{"source", text("CCSwitch")}})),
            "Unknown import source");
  EXPECT_EQ(error("import_providers", args({{"source", text("pelmora")}})),
            "Could not open the source database. Make sure the app is installed on this device.");

  bj::value result = ok("import_providers", args({{"source", text("ccswitch")}}));
  // Of the four rows, "a" and "b" are stored, while "plain" and "mine" are skipped, so the two
  // counts add up to the rows in the source.
  EXPECT_EQ(result.at("imported"), 2);
  EXPECT_EQ(result.at("skipped"), 2);
  EXPECT_THAT(ids_of(result.at("snapshot").at("providers")),
              ElementsAre("hand", import_id("a"), import_id("b")));
  EXPECT_EQ(stored_key(home_, "provider:" + import_id("a")), "sk-a");
  // Row "b" has an empty key. That does not stop its import, but no credential row may be written
  // for it.
  EXPECT_EQ(stored_key(home_, "provider:" + import_id("b")), std::nullopt);

  result = ok("import_providers", args({{"source", text("ccswitch")}}));
  EXPECT_EQ(result.at("imported"), 0);
  // The two skipped before, plus "a" and "b", which are now present.
  EXPECT_EQ(result.at("skipped"), 4);

  // Two runs at once over new rows store each provider once.
  for (int k = 0; k < 12; ++k) {
    claude_row(source, fmt::format("n{}", k), fmt::format("https://n{}.example.com", k), "sk");
  }
  // The source is read without a busy timeout; in WAL mode two readers
  // opening it at once can find it locked while one of them rebuilds the
  // log's index. A rollback journal lets both read, which is what this
  // checks: the stores' side of two imports at once.
  {
    // Leaving WAL mode is recorded in the database file itself, so it outlasts this connection,
    // which goes out of scope before either import starts.
    auto connection = config::db::Connection::open(source);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec_batch("PRAGMA journal_mode = DELETE"));
  }
  // Returns the raw answer; both results are checked by ok_of on the test's own thread once the
  // call is back.
  auto run = [&] { return ipc(ui_, "import_providers", args({{"source", text("ccswitch")}})); };
  // The explicit launch policy matters: with the default one the call may be deferred until get(),
  // and the two imports would run one after the other.
  auto other = std::async(std::launch::async, run);
  const bj::value mine = ok_of(run());
  const bj::value theirs = ok_of(other.get());
  // How the twelve new rows are divided between the two runs depends on timing, so the sum is the
  // one count that can be checked.
  EXPECT_EQ(mine.at("imported").as_int64() + theirs.at("imported").as_int64(), 12);
  std::vector<std::string> ids = ids_of(ok("get_snapshot").at("providers"));
  // One provider saved by hand, two from the first import and the twelve new ones.
  EXPECT_EQ(ids.size(), 15u);
  // adjacent_find sees equal neighbours only, so the ids must be sorted for it to find every
  // duplicate.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(ConfigCommandsTest, ImportFailureReportsHowManyWereStored) {
  const fs::path source = ccswitch_source(home_);
  claude_row(source, "a", "https://a.example.com", "sk-a");
  claude_row(source, "b", "https://b.example.com", "sk-b");
  start();
  // The second provider cannot be written: the first stays, with its key;
  // nothing of the second is kept.
  run_sql(home_,
          fmt::format("CREATE TRIGGER deny BEFORE UPDATE ON app_meta WHEN NEW.value LIKE '%{}%' "
                      "BEGIN SELECT RAISE(ABORT, 'denied'); END",
                      import_id("b")));
  // The trigger refuses documents that contain the id of "b". The write that adds "a" does not
  // contain it and goes through, which gives the count of 1. This works because each provider is
  // saved by its own write; a single write for both would have lost "a" too.
  EXPECT_EQ(error("import_providers", args({{"source", text("ccswitch")}})),
            "Could not save provider. 1 providers imported before this error.");
  run_sql(home_, "DROP TRIGGER deny");
  EXPECT_THAT(ids_of(ok("get_snapshot").at("providers")), ElementsAre(import_id("a")));
  EXPECT_EQ(stored_key(home_, "provider:" + import_id("a")), "sk-a");
  EXPECT_EQ(stored_key(home_, "provider:" + import_id("b")), std::nullopt);
}

// ---- models, routes, policy ----

config::Model model(std::string id, std::string provider_id, std::string upstream) {
  config::Model m;
  m.id = std::move(id);
  m.provider_id = std::move(provider_id);
  // The upstream name goes into model_id. Routes, selections and deletions refer to a model by its
  // id, such as "m1", not by this name.
  m.model_id = std::move(upstream);
  m.name = "Model";
  m.enabled = true;
  return m;
}

// A document that cannot be written changes nothing; each command answers
// its own text: the store's message, or the database's where the save runs
// in one transaction with a key (providers, routes).
TEST_F(ConfigCommandsTest, FailedDocumentWriteAnswersEachCommandsTextAndKeepsEverything) {
  start();
  ok("save_provider", args({{"provider", record(provider("p1"))}, {"apiKey", text("sk-one")}}));
  ok("save_model", args({{"model", record(model("m1", "p1", "gpt-x"))}}));
  ok("save_route", args({{"route", record(route("r1", "fixed", {"m1"}))}, {"creating", "true"}}));
  const std::string before = record(document(home_));
  // The trigger has no condition, so every update of app_meta is refused. The cases below can
  // therefore run back to back, each starting from the same document.
  run_sql(home_,
          "CREATE TRIGGER deny BEFORE UPDATE ON app_meta BEGIN SELECT RAISE(ABORT, 'denied'); END");
  const std::string saved = "save Vantrel configuration";
  struct Case {
    const char* command;
    std::string arguments;
    std::string error;
  };
  // The first case is a rename from p1 to p9, so it also has a key to move. The key checks after
  // the loop show whether that half was undone together with the document.
  const Case cases[] = {
      {"save_provider", args({{"provider", record(provider("p9"))}, {"originalId", text("p1")}}),
       "denied"},
      {"delete_provider", args({{"id", text("p1")}}), saved},
      {"save_model", args({{"model", record(model("m2", "p1", "gpt-y"))}}), saved},
      {"delete_model", args({{"id", text("m1")}}), saved},
      {"save_route", args({{"route", record(route("r2", "fixed", {"m1"}))}, {"creating", "true"}}),
       "denied"},
      {"delete_route", args({{"id", text("r1")}}), saved},
      {"save_policy", args({{"policy", record(config::default_policy())}}), saved},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.command, c.arguments), c.error) << c.command;
  // The trigger must go before the next part, which creates another one under the same name.
  run_sql(home_, "DROP TRIGGER deny");
  EXPECT_EQ(record(document(home_)), before);
  // The comparison above reads the database; this one asks the running binary, so a change kept in
  // its memory after the failed write would show up here.
  EXPECT_THAT(ids_of(ok("get_snapshot").at("providers")), ElementsAre("p1"));
  EXPECT_EQ(stored_key(home_, "provider:p1"), "sk-one");
  EXPECT_EQ(stored_key(home_, "provider:p9"), std::nullopt);

  // The key goes in the same transaction as the provider: when it cannot,
  // the provider stays too.
  run_sql(
      home_,
      "CREATE TRIGGER deny BEFORE DELETE ON credentials BEGIN SELECT RAISE(ABORT, 'denied'); END");
  // app_meta can be written again at this point and the credential row cannot be deleted, so the
  // answer names the credential step instead of the save of the document.
  EXPECT_EQ(error("delete_provider", args({{"id", text("p1")}})), "delete local credential");
  run_sql(home_, "DROP TRIGGER deny");
  EXPECT_EQ(record(document(home_)), before);
  EXPECT_EQ(stored_key(home_, "provider:p1"), "sk-one");
}

TEST_F(ConfigCommandsTest, ModelChecksAndDeletionPrunesRoutesAndBaselines) {
  start();
  ok("save_provider", args({{"provider", record(provider("p"))}}));
  ok("save_provider", args({{"provider", record(provider("q"))}}));
  ok("save_model", args({{"model", record(model("m1", "p", " gpt-x "))}}));
  ok("save_model", args({{"model", record(model("m2", "p", "gpt-y"))}}));
  ok("save_model",
     args({{"model", record(model("m3", "q", "gpt-x"))}}));  // same upstream id, other provider
  config::Model priced = model("m4", "p", "gpt-z");
  // Negative zero compares equal to zero, so it is not a negative price and must be accepted. A
  // check of the sign bit would wrongly refuse it.
  priced.input_cost_per_million = -0.0;
  ok("save_model", args({{"model", record(priced)}}));

  struct Case {
    config::Model model;
    std::string error;
  };
  config::Model negative = model("m5", "p", "gpt-n");
  negative.cache_cost_per_million = -0.01;
  // This model has two faults, a blank name and an unknown provider. The expected text is the one
  // about missing fields, which pins that check as the earlier one.
  config::Model unnamed = model("m5", "nobody", "gpt-n");
  unnamed.name = " ";
  // The first row repeats m1's upstream id with trailing spaces, so the duplicate check has to
  // compare trimmed values.
  const Case cases[] = {
      {model("m5", "p", "gpt-x  "), "This model ID already exists for this provider."},
      {model("m5", "nobody", "gpt-n"), "Select an existing provider"},
      {unnamed, "Model ID, provider model ID and name are required"},
      {negative, "Model pricing cannot be negative"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error("save_model", args({{"model", record(c.model)}})), c.error);

  // Re-saving keeps the place and passes the duplicate check.
  config::Model renamed = model("m1", "p", "gpt-x");
  renamed.name = "Renamed";
  bj::value snap = ok("save_model", args({{"model", record(renamed)}}));
  EXPECT_THAT(ids_of(snap.at("models")), ElementsAre("m1", "m2", "m3", "m4"));
  EXPECT_EQ(snap.at("models").at(0).at("model_id"), "gpt-x");

  // Routes and baselines that name m1.
  config::RouteRule fixed = route("solo", "fixed", {"m1"});
  config::RouteRule pool = route("pool", "round_robin", {"m1", "m2"});
  pool.model_settings["m1"] = config::RouteModelSettings{.priority = 1, .weight = 2};
  config::RouteRule qel = route("smart", "qel", {"m1", "m2"});
  // automatic_policy is optional and must be given a value before the next line reaches into it.
  qel.automatic_policy = config::default_policy();
  qel.automatic_policy->savings_baseline_model_id = "m1";
  // The order of this list decides the indexes used after the deletion: 0 is "solo", 1 is "pool"
  // and 2 is "smart".
  for (const auto& r : {fixed, pool, qel}) {
    ok("save_route", args({{"route", record(r)}, {"creating", "true"}}));
  }
  config::RoutingPolicy policy = config::default_policy();
  policy.savings_baseline_model_id = "m1";
  ok("save_policy", args({{"policy", record(policy)}}));

  // This one command has to remove m1 from the candidate lists, from the settings of the pool,
  // from the route's own baseline and from the baseline of the general policy. Anything missed
  // would keep naming a model that no longer exists.
  snap = ok("delete_model", args({{"id", text("m1")}}));
  EXPECT_THAT(ids_of(snap.at("models")), ElementsAre("m2", "m3", "m4"));
  // The fixed route loses its single candidate but is not deleted; it stays in place with an empty
  // list.
  EXPECT_EQ(snap.at("routes").at(0).at("model_ids"), bj::array());
  EXPECT_EQ(snap.at("routes").at(1).at("model_ids"), bj::array({"m2"}));
  EXPECT_EQ(snap.at("routes").at(1).at("model_settings"), bj::object());
  EXPECT_EQ(snap.at("routes").at(2).at("automatic_policy").at("savings_baseline_model_id"),
            nullptr);
  EXPECT_EQ(snap.at("policy").at("savings_baseline_model_id"), nullptr);
  // Deleting a missing model is no error, and the whole snapshot must equal the previous one.
  EXPECT_EQ(ok("delete_model", args({{"id", text("m1")}})), snap);
}

TEST_F(ConfigCommandsTest, RouteRenameRepointsSelectionsAndCatalogs) {
  {
    // The store lives in this inner block so that it is gone before start() launches the binary on
    // the same database.
    auto store = open_store(home_);
    ASSERT_TRUE(store);
    configure(**store, [](config::AppConfig& c) {
      c.providers.push_back(provider("p"));
      c.models.push_back(model("m1", "p", "gpt-x"));
      c.routes = {route("fast", "fixed", {"m1"}), route("other", "fixed", {"m1"})};
      // A selection names either a route by its plain id or a model as "model/" and its id. The
      // codex entry must follow the rename and the claude entry must not.
      c.agent_selections = {{"codex", "fast"}, {"claude", "model/m1"}};
      // The start-up's reconnection may write the catalog entry again
      // before the rename; it names a route's entry "Route {id}".
      c.agent_catalogs["codex"] = {config::CatalogEntry{"fast", "vantrel/fast", "Route fast"},
                                   config::CatalogEntry{"model/m1", "p/gpt-x", "Model"}};
    });
  }
  start();
  // Unknown candidates are dropped before the checks; an id is trimmed.
  config::RouteRule renamed = route(" quick ", "fixed", {"ghost", "m1"});
  bj::value snap =
      ok("save_route",
         args({{"route", record(renamed)}, {"creating", "false"}, {"originalId", text("fast")}}));
  EXPECT_THAT(ids_of(snap.at("routes")), ElementsAre("quick", "other"));
  EXPECT_EQ(snap.at("routes").at(0).at("model_ids"), bj::array({"m1"}));
  // The binding alone follows the rename. The entry keeps its id "vantrel/fast" and its name, so
  // it can still be found under the earlier id and leads to the renamed route.
  EXPECT_EQ(snap.at("agent_catalogs").at("codex").at(0),
            *json::parse(R"({"binding":"quick","id":"vantrel/fast","name":"Route fast"})"));
  const config::AppConfig stored = document(home_);
  EXPECT_EQ(stored.agent_selections.at("codex"), "quick");
  EXPECT_EQ(stored.agent_selections.at("claude"), "model/m1");

  struct Case {
    config::RouteRule route;
    bool creating;
    std::optional<std::string> original;
    std::string error;
  };
  // These cases build on the rename above: "fast" is gone, and "quick" and "other" are taken. With
  // "ghost" dropped, "rr" has no candidate left, so the answer is about their number. "twice" has
  // two entries and gets past that check, then fails because both are the same model.
  const Case cases[] = {
      {route("gone2", "fixed", {"m1"}), false, "fast", "Route no longer exists"},
      {route("other", "fixed", {"m1"}), true, std::nullopt, "Route ID already exists"},
      {route("other", "fixed", {"m1"}), false, "quick", "Route ID already exists"},
      {route("Upper", "fixed", {"m1"}), true, std::nullopt,
       "Use lowercase letters, numbers, hyphens or underscores for the route ID"},
      {route("rr", "round_robin", {"ghost"}), true, std::nullopt,
       "Select one model for a fixed route, or multiple candidates for other strategies"},
      {route("twice", "round_robin", {"m1", "m1"}), true, std::nullopt, "Invalid candidate model"},
  };
  for (const Case& c : cases) {
    // args() inserts the values as they are, so booleans and null are passed as bare JSON words,
    // while strings have to go through text() to be quoted.
    std::string a = args({{"route", record(c.route)},
                          {"creating", c.creating ? "true" : "false"},
                          {"originalId", c.original ? text(*c.original) : "null"}});
    EXPECT_EQ(error("save_route", a), c.error) << c.route.id;
  }
  // Deleting a route leaves the selections naming it.
  snap = ok("delete_route", args({{"id", text("quick")}}));
  EXPECT_THAT(ids_of(snap.at("routes")), ElementsAre("other"));
  EXPECT_EQ(document(home_).agent_selections.at("codex"), "quick");
}

// The decision-service key is written in the same transaction as the route
// or the policy: when it cannot be stored, neither is the change.
TEST_F(ConfigCommandsTest, DecisionKeyRidesWithTheRouteAndThePolicy) {
  {
    auto store = open_store(home_);
    ASSERT_TRUE(store);
    configure(**store, [](config::AppConfig& c) {
      c.providers.push_back(provider("p"));
      c.models.push_back(model("m1", "p", "gpt-x"));
    });
  }
  start();
  // The route calls its key apiKey and the policy calls it vantrelKey, but both are stored under
  // the one account "vantrel-cloud", so the later save replaces the key of the earlier one.
  const std::string new_route = args({{"route", record(route("r1", "fixed", {"m1"}))},
                                      {"creating", "true"},
                                      {"apiKey", text(" qk-1 ")}});
  config::RoutingPolicy policy = config::default_policy();
  policy.qel_model = "  qel-2 ";
  const std::string new_policy = args({{"policy", record(policy)}, {"vantrelKey", text("qk-2")}});

  // No key is stored for the account yet, so storing one has to insert a row, and that is what
  // this trigger refuses.
  run_sql(
      home_,
      "CREATE TRIGGER deny BEFORE INSERT ON credentials BEGIN SELECT RAISE(ABORT, 'denied'); END");
  EXPECT_EQ(error("save_route", new_route), "save local credential");
  EXPECT_EQ(error("save_policy", new_policy), "save local credential");
  run_sql(home_, "DROP TRIGGER deny");
  bj::value snap = ok("get_snapshot");
  EXPECT_TRUE(snap.at("routes").as_array().empty());
  // The refused policy asked for another model, so finding the default here shows that the policy
  // was rolled back along with the key.
  EXPECT_EQ(snap.at("policy").at("qel_model").as_string(), config::kDefaultQelModel);
  EXPECT_EQ(stored_key(home_, "vantrel-cloud"), std::nullopt);

  // The same argument strings are sent again, so the earlier failures can have come from the
  // trigger alone.
  snap = ok("save_route", new_route);
  EXPECT_THAT(ids_of(snap.at("routes")), ElementsAre("r1"));
  // The key arrived with a route, yet it shows in the policy, because the flag reports the shared
  // account.
  EXPECT_EQ(snap.at("policy").at("has_vantrel_key"), true);
  EXPECT_EQ(stored_key(home_, "vantrel-cloud"), "qk-1");
  snap = ok("save_policy", new_policy);
  EXPECT_EQ(snap.at("policy").at("qel_model"), "qel-2");
  EXPECT_EQ(stored_key(home_, "vantrel-cloud"), "qk-2");
  // A blank key keeps the stored one.
  ok("save_policy", args({{"policy", record(policy)}, {"vantrelKey", text("  ")}}));
  EXPECT_EQ(stored_key(home_, "vantrel-cloud"), "qk-2");

  struct Case {
    const char* endpoint;
    const char* error;
  };
  const char* refused = "Qel endpoint must use HTTPS or loopback HTTP without embedded credentials";
  // A null error marks an endpoint that must be accepted. An empty endpoint is not taken as a
  // request for the default; it is refused with its own text.
  const Case cases[] = {
      {"", "Invalid Qel endpoint"},
      {"http://10.1.2.3/api", refused},
      {"https://user:pw@qel.example/api", refused},
      {"ftp://qel.example/api", refused},
      {"http://localhost:4000/api", nullptr},
      {"https://qel.example/api", nullptr},
  };
  for (const Case& c : cases) {
    // Overwrites the endpoint on each pass, so a refused value does not carry over into the next
    // case.
    policy.qel_endpoint = c.endpoint;
    bj::value answer = call("save_policy", args({{"policy", record(policy)}}));
    // The test for null is needed before the comparison, since comparing a std::string with a null
    // pointer is undefined.
    if (c.error)
      EXPECT_EQ(error_of(answer), c.error) << c.endpoint;
    else
      EXPECT_EQ(ok_of(answer).at("policy").at("qel_endpoint"), c.endpoint);
  }
}

}  // namespace
}  // namespace vantrel::testing
