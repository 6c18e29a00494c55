/*
 * Checks the configuration store by comparing what it serves from memory with what raw connections
 * find in the database. A typical test opens a store in a fresh `TempHome`, changes the document
 * or a credential, then looks at both sides. Migration tests plant a document first and open the
 * store afterwards, because the conversions run on open. Failure tests obstruct the database with
 * a trigger, a read-only mark or a directory in its place, and expect document and keys to stay as
 * they were. Later tests cover poisoning, the event limit and concurrent use.
 */
#include "config/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "config/store_fixture.hpp"
#include "support/records.hpp"

namespace vantrel::config {
namespace {

using namespace fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using vantrel::testing::provider;

using vantrel::testing::model;

// Builds an event whose id is unique for each `n`, while the seconds wrap at 60 to keep the time
// valid: 250 gives "req-250" at second 10. Tests therefore identify events by id, not by time.
RouteEvent event(int n, bool success = true) {
  RouteEvent e;
  e.id = fmt::format("req-{}", n);
  e.created_at = fmt::format("2026-01-02T03:04:{:02}+00:00", n % 60);
  e.endpoint = "chat/completions";
  e.provider_name = "P";
  e.model_name = "M";
  e.reason = "because";
  e.source = "local";
  e.estimated_input_tokens = 42;
  e.estimated_cost = 0.5;
  e.estimated_savings = 0.25;
  e.success = success;
  return e;
}

// Writes `config` as the stored document before the store opens.
void store_document(const TempHome& home, const AppConfig& config) {
  // Opening once creates the table and the default row that the UPDATE needs. The returned store
  // is dropped at the end of the statement, so the caller's next open reads the planted document
  // afresh.
  open_store(home.db_path());
  raw_run(home.db_path(), "UPDATE app_meta SET value = ?1 WHERE key = 'config'",
          {serialize(config)});
}

TEST(ConfigStoreOpen, NewInstallationCreatesModesSchemaAndDefaultRow) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store);

  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(home.db_path()), 0600u);
  EXPECT_EQ(mode_of(home.data_dir() / kCredentialKeyFile), 0600u);
  // The write-ahead log beside the database holds the same data.
  ASSERT_TRUE(store->update([](AppConfig& c) { c.port = 1; }));
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = home.db_path().string() + suffix;
    // SQLite may have removed these files or not yet made them, so the mode is checked only for
    // those present.
    if (fs::exists(side)) {
      EXPECT_EQ(mode_of(side), 0600u) << suffix;
    }
  }

  // The name filter hides the indexes SQLite makes by itself for keys, leaving just the schema the
  // store declares.
  EXPECT_THAT(raw_column(home.db_path(),
                         "SELECT type || ' ' || name FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
              ElementsAre("table app_meta", "table credentials", "table request_logs",
                          "index request_logs_created_id"));
  // The column order matters: `created_at` first serves the time bound, and `id` then settles the
  // order among equal times.
  EXPECT_THAT(raw_column(home.db_path(), "SELECT sql FROM sqlite_master WHERE name = ?1",
                         {std::string_view("request_logs_created_id")}),
              ElementsAre(HasSubstr("request_logs(created_at, id)")));
  EXPECT_THAT(raw_column(home.db_path(), "SELECT key FROM app_meta"), ElementsAre("config"));

  auto text = stored_config(home.db_path());
  ASSERT_TRUE(text);
  auto stored = parse_app_config(*text);
  ASSERT_TRUE(stored) << stored.error().chain();
  // The default document was written to the file too, not merely built in memory, so a second open
  // will find the same installation id.
  EXPECT_EQ(*stored, store->read());
  EXPECT_TRUE(stored->providers.empty());
  EXPECT_TRUE(stored->models.empty());
  EXPECT_FALSE(stored->policy.savings_baseline_model_id);
  EXPECT_EQ(stored->performance_settings.version, 1);
  EXPECT_EQ(stored->install_id.size(), 36u);
}

TEST(ConfigStoreOpen, ReopenKeepsDocumentAndResetsModes) {
  TempHome home;
  // The temporary store lives until this statement ends and the id is copied out, so no store is
  // open while the modes are widened.
  const std::string install_id = open_store(home.db_path())->read().install_id;
  fs::permissions(home.data_dir(), fs::perms::all);
  fs::permissions(home.db_path(), fs::perms::all);

  auto store = open_store(home.db_path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->read().install_id, install_id);
  // Opening narrows both modes from 0777 again, so the rule holds for existing files as well as
  // new ones.
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  EXPECT_EQ(mode_of(home.db_path()), 0600u);
}

TEST(ConfigStoreOpen, DataDirectoryThatCannotBeCreatedFails) {
  TempHome home;
  // A regular file stands where the parent directory should be, so creating the directory fails
  // whatever rights the process has.
  std::ofstream(home.root() / "file") << "x";
  auto store = ConfigStore::open(home.root() / "file" / "vantrel.db");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "create Vantrel data directory");
}

TEST(ConfigStoreOpen, InvalidStoredDocumentIsRefusedAndLeftUntouched) {
  // The three texts fail at different depths: no JSON at all, an object without the needed
  // members, and a port above the largest possible one, 65535.
  for (const std::string bad : {"not json", "{}", R"({"install_id":"x","port":70000})"}) {
    TempHome home;
    open_store(home.db_path());
    raw_run(home.db_path(), "UPDATE app_meta SET value = ?1 WHERE key = 'config'", {bad});

    auto store = ConfigStore::open(home.db_path());
    ASSERT_FALSE(store) << bad;
    EXPECT_EQ(store.error().message(), "parse Vantrel database configuration") << bad;
    // The refused text is still in the row. Falling back to defaults here would have destroyed a
    // document the user might repair.
    EXPECT_EQ(stored_config(home.db_path()), bad);
  }
}

TEST(ConfigStoreMigrations, PerformanceSettingsVersionZeroMovesToDefaults) {
  struct Case {
    std::string settings;  // the stored "performance_settings" member
    PerformanceSettings expected;
  };
  // A missing version counts as 0, so the first two cases lose their own values and become version
  // 1, enabled, 30 minutes. Version 2 is past the migration and keeps false and 5.
  const Case cases[] = {
      {R"({"version":0,"enabled":false,"interval_minutes":5})", {1, true, 30}},
      {R"({"enabled":false,"interval_minutes":5})", {1, true, 30}},
      {R"({"version":2,"enabled":false,"interval_minutes":5})", {2, false, 5}},
  };
  for (const auto& c : cases) {
    TempHome home;
    open_store(home.db_path());
    AppConfig base = AppConfig::make_default();
    std::string text = serialize(base);
    const auto start = text.find("{\"version\"");
    // Swaps the whole settings object for the case's text. The length runs through the first
    // closing brace: with `start` at 100 and the brace at 160, 61 characters go. This relies on
    // the object having no nested braces and being the first one that begins with "version".
    text.replace(start, text.find('}', start) + 1 - start, c.settings);
    raw_run(home.db_path(), "UPDATE app_meta SET value = ?1 WHERE key = 'config'", {text});

    auto store = open_store(home.db_path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->read().performance_settings, c.expected) << c.settings;
    // The file is parsed as well, since a migration applied only in memory would have to be
    // repeated at the next open.
    EXPECT_EQ(parse_app_config(*stored_config(home.db_path()))->performance_settings, c.expected);
  }
}

TEST(ConfigStoreMigrations, ToolSupportIsTurnedBackOn) {
  TempHome home;
  AppConfig config = AppConfig::make_default();
  config.providers.push_back(provider("p"));
  config.models.push_back(model("a", "p"));
  config.models.push_back(model("b", "p"));
  // Model "a" keeps the default, so the test covers a document in which only some models need the
  // change.
  config.models[1].supports_tools = false;
  store_document(home, config);

  auto store = open_store(home.db_path());
  ASSERT_TRUE(store);
  for (const auto& m : store->read().models) EXPECT_TRUE(m.supports_tools) << m.id;
  auto stored = parse_app_config(*stored_config(home.db_path()));
  ASSERT_TRUE(stored);
  for (const auto& m : stored->models) EXPECT_TRUE(m.supports_tools) << m.id;
}

TEST(ConfigStoreMigrations, EventsBecomeRequestLogRowsOnce) {
  TempHome home;
  AppConfig config = AppConfig::make_default();
  config.events = {event(1, false), event(2, true)};
  store_document(home, config);
  RequestLog existing;
  // This row shares its id with the second event but differs in time and agent, so an overwrite by
  // the migration would show.
  existing.id = "req-2";
  existing.created_at = "2026-01-01T00:00:00+00:00";
  existing.agent = "Codex";
  raw_run(home.db_path(), "INSERT INTO request_logs (id, created_at, data) VALUES (?1, ?2, ?3)",
          {existing.id, existing.created_at, json::to_json(existing)});

  auto store = open_store(home.db_path());
  ASSERT_TRUE(store);
  // The events are copied into rows, not moved: the document keeps its own list.
  EXPECT_EQ(store->read().events, config.events);

  auto failed = store->request_log("req-1");
  ASSERT_TRUE(failed && *failed);
  RequestLog expected;
  expected.id = "req-1";
  expected.created_at = config.events[0].created_at;
  expected.agent = "Unknown agent";
  expected.endpoint = "chat/completions";
  expected.provider_name = "P";
  expected.model_name = "M";
  expected.reason = "because";
  expected.source = "local";
  // The event's `success` was false, which the migration turns into the status "error".
  expected.status = "error";
  EXPECT_EQ(**failed, expected);  // no estimated cost, tokens or savings carried over

  auto kept = store->request_log("req-2");
  ASSERT_TRUE(kept && *kept);
  // An id that already has a row is skipped, which is what makes it harmless to run the migration
  // over the same events again.
  EXPECT_EQ(**kept, existing);
}

TEST(ConfigStoreUpdate, ReturnsEditValueAndHandsOutCopies) {
  TempHome home;
  auto store = open_store(home.db_path());
  AppConfig copy = store->read();
  // Changing the returned document must not reach the store, whose port is still the default on
  // the next line.
  copy.port = 1;
  EXPECT_EQ(store->read().port, kDefaultPort);

  // Whatever the edit returns comes back inside the `Result` of the write, here a string.
  auto r = store->update([](AppConfig& c) {
    c.port = kDevPort;
    return std::string("done");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "done");
  EXPECT_EQ(store->read().port, kDevPort);
  EXPECT_EQ(parse_app_config(*stored_config(home.db_path()))->port, kDevPort);

  // An edit that reports its own failure still has its copy written.
  auto refused = store->update([](AppConfig& c) -> Result<void> {
    c.install_id = "changed";
    return fail("refused");
  });
  // Two results are nested: the outer one says the write succeeded, the inner one carries the
  // edit's own failure. Callers that want a failed edit to discard the change need
  // `update_checked`.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(store->read().install_id, "changed");
}

TEST(ConfigStoreUpdate, WriteFailureLeavesCacheAndFileUnchanged) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->write_secret(provider_account("p"), "sk-old"));
  const AppConfig before = store->read();
  make_read_only(home.db_path());
  // Taken after `make_read_only`, because that call itself alters a byte of the file.
  const std::string bytes = file_bytes(home.db_path());

  auto updated = store->update([](AppConfig& c) { c.port = 1; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "save Vantrel configuration");
  // `update` wraps the failure: its message names the operation and SQLite's text is the cause.
  // `update_checked` below puts SQLite's text in the message itself.
  EXPECT_THAT(updated.error().cause(), HasSubstr("readonly"));

  auto added = store->add_event(event(1));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "save Vantrel configuration");

  auto checked = store->update_checked(
      [](AppConfig& c) -> Result<void> {
        c.port = 1;
        return {};
      },
      CredentialChange{provider_account("p"), provider_account("q"), "sk-new"});
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message(), HasSubstr("readonly"));

  // All three attempts edited a working copy, so the served document must equal the one read
  // before them.
  EXPECT_EQ(store->read(), before);
  EXPECT_EQ(file_bytes(home.db_path()), bytes);
  // The refused change would have moved this key to "q" with a new value, so finding it here shows
  // that the credential half failed too.
  EXPECT_EQ(store->read_secret(provider_account("p")), "sk-old");
}

TEST(ConfigStoreUpdate, UnopenableDatabaseReportsOpen) {
  TempHome home;
  auto store = open_store(home.db_path());
  fs::remove(home.db_path());
  // A directory at the database's path cannot be opened as a file, even by root, so the error
  // comes from opening and not from writing.
  fs::create_directory(home.db_path());

  auto r = store->update([](AppConfig&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open Vantrel database");
}

// After a credential change the writer reads the keys the cache held again,
// so that the gateway's next look-ups read no table row: a row removed
// behind the store's back (same file) is still served from memory.
TEST(ConfigStoreSecrets, ACredentialWriteRenewsTheCachedKeys) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->write_secret(provider_account("a"), "sk-a"));
  ASSERT_TRUE(store->write_secret(provider_account("b"), "sk-b"));
  // This look-up makes sure the cache holds "a" before the write to "b" renews the cached keys.
  EXPECT_EQ(store->read_secret(provider_account("a")), "sk-a");
  ASSERT_TRUE(store->write_secret(provider_account("b"), "sk-b2"));
  // The row goes through another connection and the file stays the same one, so nothing tells the
  // store to drop its cache.
  raw_run(home.db_path(),
          "DELETE FROM credentials WHERE account = '" + provider_account("a") + "'");
  EXPECT_EQ(store->read_secret(provider_account("a")), "sk-a");
  // A later change renews from the table, which no longer has it.
  ASSERT_TRUE(store->delete_secret(provider_account("b")));
  // Deleting "b" renewed the cache again, and this time the row for "a" was missing from the
  // table.
  EXPECT_EQ(store->read_secret(provider_account("a")), std::nullopt);
  EXPECT_EQ(store->read_secret(provider_account("b")), std::nullopt);
}

// A database file moved away behind the store is noticed at the next look
// at the file, which comes within `SecretCache::kFileCheck`.
TEST(ConfigStoreSecrets, AFileReplacedBehindTheStoreEmptiesTheCache) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->write_secret(provider_account("a"), "sk-a"));
  EXPECT_EQ(store->read_secret(provider_account("a")), "sk-a");
  fs::rename(home.db_path(), home.db_path().string() + ".moved");
  // Waits 20 ms beyond the check interval, so the next look-up is due to examine the file again.
  // Without the wait the cached key could still be served.
  std::this_thread::sleep_for(SecretCache::kFileCheck + std::chrono::milliseconds(20));
  EXPECT_EQ(store->read_secret(provider_account("a")), std::nullopt);
}

// Renames provider `from` to `to` in the document with the key move.
Result<void> rename_provider(ConfigStore& store, const std::string& from, const std::string& to,
                             std::optional<std::string> key = std::nullopt) {
  // Puts the document edit and the credential change in one call, so both succeed or fail
  // together. Without `key` the stored value moves to the new account; with it, the given value
  // ends up there.
  return store.update_checked(
      [&](AppConfig& c) -> Result<void> {
        for (auto& p : c.providers) {
          if (p.id == from) p.id = to;
        }
        return {};
      },
      CredentialChange{provider_account(from), provider_account(to), std::move(key)});
}

TEST(ConfigStoreUpdateChecked, RenameMovesKeyWithDocument) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->update([](AppConfig& c) { c.providers.push_back(provider("a")); }));
  ASSERT_TRUE(store->write_secret(provider_account("a"), "sk-a"));

  ASSERT_TRUE(rename_provider(*store, "a", "b"));
  EXPECT_EQ(store->read().providers.at(0).id, "b");
  // The new id is in the stored row as well as in memory, and the two checks after it show that
  // the key left the old account.
  EXPECT_EQ(parse_app_config(*stored_config(home.db_path()))->providers.at(0).id, "b");
  EXPECT_EQ(store->read_secret(provider_account("b")), "sk-a");
  EXPECT_EQ(store->read_secret(provider_account("a")), std::nullopt);
}

TEST(ConfigStoreUpdateChecked, FailedDocumentWriteRollsBackTheKeyMove) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->update([](AppConfig& c) { c.providers.push_back(provider("a")); }));
  ASSERT_TRUE(store->write_secret(provider_account("a"), "sk-a"));
  const std::string row = *stored_config(home.db_path());
  // The trigger refuses the document's UPDATE but leaves the credentials table writable, so the
  // key move can survive only if the transaction is not rolled back.
  raw_run(home.db_path(),
          "CREATE TRIGGER deny BEFORE UPDATE ON app_meta BEGIN SELECT RAISE(ABORT, 'denied'); END");

  auto r = rename_provider(*store, "a", "b", "sk-new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "denied");
  EXPECT_EQ(store->read().providers.at(0).id, "a");
  EXPECT_EQ(*stored_config(home.db_path()), row);
  // Neither the move nor the new value "sk-new" remains: "a" has its old key and "b" has none.
  EXPECT_EQ(store->read_secret(provider_account("a")), "sk-a");
  EXPECT_EQ(store->read_secret(provider_account("b")), std::nullopt);
}

TEST(ConfigStoreUpdateChecked, CredentialChangeCases) {
  TempHome home;
  auto store = open_store(home.db_path());
  // An edit that changes nothing, so the outcomes below depend on the credential change alone.
  auto keep = [](AppConfig&) -> Result<void> { return {}; };

  // Same account: nothing moves; only the new value is stored.
  ASSERT_TRUE(store->write_secret(provider_account("a"), "sk-a"));
  ASSERT_TRUE(store->update_checked(
      keep, CredentialChange{provider_account("a"), provider_account("a"), std::nullopt}));
  EXPECT_EQ(store->read_secret(provider_account("a")), "sk-a");
  ASSERT_TRUE(store->update_checked(
      keep, CredentialChange{provider_account("a"), provider_account("a"), "sk-a2"}));
  EXPECT_EQ(store->read_secret(provider_account("a")), "sk-a2");

  // Nothing under the old account: the new account keeps its value.
  ASSERT_TRUE(store->write_secret(provider_account("c"), "sk-c"));
  // A move from an account without a key must not be taken as a move of an empty value, which
  // would erase "sk-c".
  ASSERT_TRUE(store->update_checked(
      keep, CredentialChange{provider_account("none"), provider_account("c"), std::nullopt}));
  EXPECT_EQ(store->read_secret(provider_account("c")), "sk-c");

  // A move replaces the value under the new account, then a new value wins.
  ASSERT_TRUE(store->update_checked(
      keep, CredentialChange{provider_account("a"), provider_account("c"), std::nullopt}));
  // Account "c" held "sk-c" and "a" held "sk-a2" from the step above; the moved value replaces the
  // one already there.
  EXPECT_EQ(store->read_secret(provider_account("c")), "sk-a2");
  ASSERT_TRUE(store->write_secret(provider_account("d"), "sk-d"));
  ASSERT_TRUE(store->update_checked(
      keep, CredentialChange{provider_account("d"), provider_account("c"), "sk-typed"}));
  // Three values compete for "c": its own "sk-a2", the moved "sk-d" and the given "sk-typed". The
  // given one wins, and "d" is emptied all the same.
  EXPECT_EQ(store->read_secret(provider_account("c")), "sk-typed");
  EXPECT_EQ(store->read_secret(provider_account("d")), std::nullopt);
}

// A deletion rides in the document's transaction: both or neither.
TEST(ConfigStoreUpdateChecked, DeletionIsWrittenWithTheDocument) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->update([](AppConfig& c) { c.providers.push_back(provider("a")); }));
  ASSERT_TRUE(store->write_secret(provider_account("a"), "sk-a"));
  auto drop = [](AppConfig& c) -> Result<void> {
    c.providers.clear();
    return {};
  };

  raw_run(home.db_path(),
          "CREATE TRIGGER deny BEFORE UPDATE ON app_meta BEGIN SELECT RAISE(ABORT, 'denied'); END");
  // The edit succeeds, but the trigger refuses the document, so the key's deletion has to be
  // undone with it.
  ASSERT_FALSE(store->update_checked(drop, CredentialChange::deletion(provider_account("a"))));
  EXPECT_EQ(store->read().providers.size(), 1u);
  EXPECT_EQ(store->read_secret(provider_account("a")), "sk-a");

  raw_run(home.db_path(), "DROP TRIGGER deny");
  // The same call passes once the trigger is gone, so the trigger alone caused the earlier
  // failure.
  ASSERT_TRUE(store->update_checked(drop, CredentialChange::deletion(provider_account("a"))));
  EXPECT_TRUE(store->read().providers.empty());
  EXPECT_EQ(store->read_secret(provider_account("a")), std::nullopt);
}

// A failed edit ends `update_checked` before the database is touched, unlike `update`, which
// writes the copy even when the edit returns an error.
TEST(ConfigStoreUpdateChecked, FailingEditOpensNoConnectionAndWritesNothing) {
  TempHome home;
  auto store = open_store(home.db_path());
  const AppConfig before = store->read();
  // With the database replaced by a directory, any connection attempt would
  // fail with "open Vantrel database".
  fs::remove(home.db_path());
  fs::create_directory(home.db_path());

  auto r = store->update_checked(
      [](AppConfig& c) -> Result<void> {
        c.port = 1;
        return fail("Route ID already exists");
      },
      CredentialChange{"provider:a", "provider:b", "sk"});
  ASSERT_FALSE(r);
  // The whole chain is the edit's own message. An attempt to connect would have produced the open
  // error instead.
  EXPECT_EQ(r.error().chain(), "Route ID already exists");
  // The port was set before the edit failed, but only in the working copy, which was thrown away.
  EXPECT_EQ(store->read(), before);
}

TEST(ConfigStorePoison, ExceptionDuringWritePoisonsEveryLaterOperation) {
  TempHome home;
  auto store = open_store(home.db_path());
  // The exception passes through to the caller unchanged and marks the store as poisoned on its
  // way out.
  EXPECT_THROW(store->update([](AppConfig& c) {
    c.port = 1;
    throw std::runtime_error("edit failed");
  }),
               std::runtime_error);

  // Runs one operation and requires `LockPoisoned` with its exact text; returning normally counts
  // as a failure, and another exception type is not caught here.
  auto expect_poisoned = [](auto&& operation) {
    try {
      operation();
      ADD_FAILURE() << "no exception";
    } catch (const LockPoisoned& e) {
      EXPECT_STREQ(e.what(), "config lock poisoned");
    }
  };
  // Reads are refused too, although the edit had touched only a working copy.
  expect_poisoned([&] { (void)store->read(); });
  expect_poisoned([&] { (void)store->update([](AppConfig&) {}); });
  expect_poisoned(
      [&] { (void)store->update_checked([](AppConfig&) -> Result<void> { return {}; }); });
  expect_poisoned([&] { (void)store->add_event(event(1)); });
  // The document was never written.
  EXPECT_EQ(parse_app_config(*stored_config(home.db_path()))->port, kDefaultPort);
}

TEST(ConfigStoreEvents, NewestFirstAndAtMost250) {
  TempHome home;
  auto store = open_store(home.db_path());
  ASSERT_TRUE(store->update([](AppConfig& c) {
    // Inserted oldest last, in the order the store keeps, and one short of the limit.
    for (int n = 249; n >= 1; --n) c.events.push_back(event(n));  // newest (249) first
  }));

  ASSERT_TRUE(store->add_event(event(250)));
  auto events = store->read().events;
  ASSERT_EQ(events.size(), 250u);
  EXPECT_EQ(events.front().id, "req-250");
  // 249 events plus one make exactly 250, so nothing is dropped yet and the oldest, "req-1",
  // remains.
  EXPECT_EQ(events.back().id, "req-1");

  ASSERT_TRUE(store->add_event(event(251)));
  events = store->read().events;
  ASSERT_EQ(events.size(), 250u);
  EXPECT_EQ(events.front().id, "req-251");
  EXPECT_EQ(events[1].id, "req-250");
  // The 251st event pushes out just the oldest one, so the list now ends at "req-2".
  EXPECT_EQ(events.back().id, "req-2");
  EXPECT_EQ(parse_app_config(*stored_config(home.db_path()))->events, events);
}

TEST(ConfigStoreEvents, ConcurrentWritersLoseNoChange) {
  TempHome home;
  auto store = open_store(home.db_path());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        // The factor 100 keeps the writers' ids apart: thread 0 uses 0 to 9, thread 3 uses 300 to
        // 309, giving 40 distinct ids.
        EXPECT_TRUE(store->add_event(event(t * 100 + k)));
        EXPECT_TRUE(store->update([](AppConfig& c) {
          // The new value depends on the old one, so two overlapping edits that both started from
          // the same document would lose a toggle. The first access creates the entry as false.
          c.agent_auto_connect["counter"] = !c.agent_auto_connect["counter"];
        }));
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> ids;
  for (const auto& e : store->read().events) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(store->read().agent_auto_connect.at("counter"), false);  // 40 toggles
  // The last write to reach the file must also be the last one published in memory, whichever
  // thread made it.
  EXPECT_EQ(*parse_app_config(*stored_config(home.db_path())), store->read());
}

TEST(ConfigStoreUpdate, ReadersSeeTheLastWrittenDocumentWhileAWriteIsUnderWay) {
  TempHome home;
  auto store = open_store(home.db_path());
  // Holds on to the document as it is now, to show later that an update publishes a new one and
  // leaves this one alone.
  const auto before = store->snapshot();
  std::promise<void> editing;
  std::promise<void> finish;
  std::thread writer([&] {
    EXPECT_TRUE(store->update([&](AppConfig& c) {
      c.port = 4242;
      // Signals from inside the edit, after the port was changed in the working copy, then keeps
      // the edit open until the test has read.
      editing.set_value();
      finish.get_future().wait();
    }));
  });
  editing.get_future().wait();
  // The write is in progress: a reader neither waits for it nor sees it.
  auto read = std::async(std::launch::async, [&] { return store->read().port; });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(read.get(), before->port);
  // Releases the edit; this has to come before `join`, because the writer is still waiting for it.
  finish.set_value();
  writer.join();

  EXPECT_EQ(store->read().port, 4242);
  // `read` and `snapshot` both show the new document once the update has returned.
  EXPECT_EQ(store->snapshot()->port, 4242);
  EXPECT_NE(before->port, 4242);  // a snapshot taken earlier never changes
}

}  // namespace
}  // namespace vantrel::config
