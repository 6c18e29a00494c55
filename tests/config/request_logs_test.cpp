#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/time.hpp"
#include "config/store.hpp"
#include "config/store_fixture.hpp"

namespace vantrel::config {
namespace {

using namespace fixture;
using ::testing::ElementsAre;

RequestLog log_at(std::string id, std::string created_at) {
  RequestLog l;
  l.id = std::move(id);
  l.created_at = std::move(created_at);
  l.agent = "Codex";
  l.status = "success";
  l.input_tokens = 10;
  return l;
}

std::vector<std::string> ids(const std::vector<RequestLog>& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs) out.push_back(l.id);
  return out;
}

TEST(RequestLogs, OrderedByCreatedAtThenIdWithInclusiveBound) {
  TempHome home;
  auto store = open_store(home.db_path());
  for (const auto& l :
       {log_at("b", "2026-01-02T00:00:00+00:00"), log_at("a", "2026-01-02T00:00:00+00:00"),
        log_at("c", "2026-01-02T00:00:00.500+00:00"), log_at("d", "2026-01-01T23:59:59+00:00"),
        log_at("e", "2026-01-03T00:00:00+00:00")}) {
    ASSERT_TRUE(store->save_request_log(l));
  }

  auto logs = store->request_logs("2026-01-02T00:00:00+00:00");
  ASSERT_TRUE(logs) << logs.error().chain();
  EXPECT_THAT(ids(*logs), ElementsAre("e", "c", "b", "a"));
  EXPECT_EQ(logs->back(), log_at("a", "2026-01-02T00:00:00+00:00"));

  // Saving again with the same id replaces the row, which moves in the order.
  ASSERT_TRUE(store->save_request_log(log_at("d", "2026-01-04T00:00:00+00:00")));
  logs = store->request_logs("2026-01-02T00:00:00+00:00");
  ASSERT_TRUE(logs);
  EXPECT_THAT(ids(*logs), ElementsAre("d", "e", "c", "b", "a"));
  EXPECT_EQ(raw_column(home.db_path(), "SELECT id FROM request_logs").size(), 5u);
}

TEST(RequestLogs, SingleLogById) {
  TempHome home;
  auto store = open_store(home.db_path());
  const RequestLog l = log_at("x", "2026-01-02T00:00:00+00:00");
  ASSERT_TRUE(store->save_request_log(l));
  auto found = store->request_log("x");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, l);
  auto missing = store->request_log("y");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

TEST(RequestLogs, RecentCostLogsAreTheNewest500OfTheLastDay) {
  TempHome home;
  auto store = open_store(home.db_path());
  using namespace std::chrono;
  const auto now = time::TimePoint(floor<seconds>(time::now()));
  {
    auto c = raw(home.db_path());
    ASSERT_TRUE(c.exec_batch("BEGIN"));
    auto insert = [&](const RequestLog& l) {
      ASSERT_TRUE(c.run("INSERT INTO request_logs (id, created_at, data) VALUES (?1, ?2, ?3)",
                        {l.id, l.created_at, json::to_json(l)}));
    };
    for (int k = 0; k < 600; ++k) {
      insert(log_at(fmt::format("r{:03}", k), time::format_rfc3339(now - seconds(k + 5))));
    }
    insert(log_at("old", time::format_rfc3339(now - seconds(86'400 + 60))));
    ASSERT_TRUE(c.exec_batch("COMMIT"));
  }

  auto logs = store->recent_cost_logs();
  ASSERT_TRUE(logs) << logs.error().chain();
  ASSERT_EQ(logs->size(), 500u);
  EXPECT_EQ(logs->front().id, "r000");
  EXPECT_EQ(logs->back().id, "r499");

  auto all = store->request_logs(time::format_rfc3339(now - hours(48)));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 601u);  // no limit
  EXPECT_EQ(all->back().id, "old");
}

TEST(RequestLogs, UnreadableRowFailsEveryQueryThatIncludesIt) {
  TempHome home;
  auto store = open_store(home.db_path());
  const std::string now = time::now_rfc3339();
  ASSERT_TRUE(store->save_request_log(log_at("good", now)));
  raw_run(home.db_path(), "INSERT INTO request_logs (id, created_at, data) VALUES (?1, ?2, ?3)",
          {std::string_view("bad"), std::string_view("2026-01-01T00:00:00+00:00"),
           std::string_view("{not json")});

  EXPECT_FALSE(store->request_logs("2025-01-01T00:00:00+00:00"));
  EXPECT_FALSE(store->request_log("bad"));
  auto after = store->request_logs("2026-01-01T00:00:01+00:00");
  ASSERT_TRUE(after);
  EXPECT_THAT(ids(*after), ElementsAre("good"));

  raw_run(home.db_path(), "UPDATE request_logs SET data = ?1, created_at = ?2 WHERE id = 'bad'",
          {std::string_view(R"({"input_tokens":-1})"), now});
  auto recent = store->recent_cost_logs();
  ASSERT_FALSE(recent);
  EXPECT_THAT(recent.error().message(), ::testing::HasSubstr("invalid value"));
}

TEST(RequestLogs, UnopenableDatabaseReportsOpen) {
  TempHome home;
  auto store = open_store(home.db_path());
  fs::remove(home.db_path());
  fs::create_directory(home.db_path());
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(message(store->save_request_log(log_at("x", "t"))), "open Vantrel database");
  EXPECT_EQ(message(store->request_logs("t")), "open Vantrel database");
  EXPECT_EQ(message(store->recent_cost_logs()), "open Vantrel database");
  EXPECT_EQ(message(store->request_log("x")), "open Vantrel database");
}

TEST(RequestLogs, SavedTogetherAllOrNone) {
  TempHome home;
  auto store = open_store(home.db_path());
  const std::string t = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(store->save_request_logs({log_at("a", t), log_at("b", t), log_at("a", t)}));
  EXPECT_THAT(ids(*store->request_logs("")), ElementsAre("b", "a"));  // the repeated id replaced

  // One row refused: the batch is rolled back whole.
  auto connection = store->connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON request_logs WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto refused = store->save_request_logs({log_at("c", t), log_at("bad", t), log_at("d", t)});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("refused"));
  EXPECT_THAT(ids(*store->request_logs("")), ElementsAre("b", "a"));
  // The connection went back to the pool unharmed.
  ASSERT_TRUE(store->save_request_logs({log_at("c", t)}));
  EXPECT_THAT(ids(*store->request_logs("")), ElementsAre("c", "b", "a"));
}

// The gateway's writer saves a batch every few milliseconds under load, and
// checkpoints the write-ahead log beside them once it has grown. Rows of
// every batch come back exactly as saved (a long row followed by a short
// one shares nothing), and the log's file stays bounded however much is
// written: a checkpoint that caught up lets the log start over.
TEST(RequestLogs, ManyBatchesKeepEveryRowAndTheLogStaysBounded) {
  TempHome home;
  auto store = open_store(home.db_path());
  const std::string t = "2026-01-01T00:00:00+00:00";
  std::vector<RequestLog> saved;
  // 96 batches of 8 rows, half of them 16 pages long: about 27 MB of
  // pages in all, past a checkpoint's threshold and past the bound below.
  for (int batch = 0; batch < 96; ++batch) {
    std::vector<RequestLog> rows;
    for (int k = 0; k < 8; ++k) {
      RequestLog row = log_at(fmt::format("r{:02}-{}", batch, k), t);
      row.error = std::string(k % 2 == 0 ? 64 * 1024 : 3, static_cast<char>('a' + k));
      row.duration_ms = static_cast<std::uint64_t>(batch * 8 + k);
      rows.push_back(row);
    }
    ASSERT_TRUE(store->save_request_logs(rows));
    saved.insert(saved.end(), rows.begin(), rows.end());
    if (store->log_frames() >= 2048) {
      ASSERT_TRUE(store->checkpoint_log());
    }
  }
  auto logs = store->request_logs("");
  ASSERT_TRUE(logs) << logs.error().chain();
  ASSERT_EQ(logs->size(), saved.size());
  // Equal times: newest id first, so the listing is the saved order reversed.
  EXPECT_TRUE(std::equal(logs->begin(), logs->end(), saved.rbegin()));

  const auto wal = std::filesystem::file_size(fs::path(home.db_path()).concat("-wal"));
  EXPECT_LT(wal, 20u * 1024 * 1024) << "the log is checkpointed and reused, not grown";
  EXPECT_GT(std::filesystem::file_size(home.db_path()), 10u * 1024 * 1024)
      << "rows reached the database file";
}

// The document written beside the row batches shares their connection: a
// batch and a document write from two threads at once take turns on it,
// and every row and every change arrives.
TEST(RequestLogs, DocumentWritesBesideRowBatchesTakeTurns) {
  TempHome home;
  auto store = open_store(home.db_path());
  const std::string t = "2026-01-01T00:00:00+00:00";
  constexpr int kRounds = 200;
  std::thread rows([&] {
    for (int batch = 0; batch < kRounds; ++batch) {
      std::vector<RequestLog> logs;
      for (int k = 0; k < 4; ++k) logs.push_back(log_at(fmt::format("r{:03}-{}", batch, k), t));
      ASSERT_TRUE(store->save_request_logs(logs));
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    auto written = store->update_beside_rows([&](AppConfig& c) {
      RouteEvent event;
      event.id = std::to_string(round);
      c.events.insert(c.events.begin(), event);
    });
    ASSERT_TRUE(written) << written.error().chain();
  }
  rows.join();
  auto logs = store->request_logs("");
  ASSERT_TRUE(logs) << logs.error().chain();
  EXPECT_EQ(logs->size(), 4u * kRounds);
  auto reopened = open_store(home.db_path());
  const AppConfig stored = reopened->read();
  ASSERT_FALSE(stored.events.empty());
  EXPECT_EQ(stored.events.front().id, std::to_string(kRounds - 1));
}

// The connection kept for row batches follows the database file like the
// pool's: once the file is replaced, a batch goes to the new file.
TEST(RequestLogs, BatchesAfterTheFileWasReplacedGoToTheNewFile) {
  TempHome home;
  auto store = open_store(home.db_path());
  const std::string t = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(store->save_request_logs({log_at("a", t)}));

  // A copy with a row of its own takes the database's place.
  const fs::path copy = home.root() / "copy.db";
  ASSERT_TRUE(raw(home.db_path()).exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  fs::copy_file(home.db_path(), copy);
  {
    auto c = raw(copy);
    ASSERT_TRUE(c.run("INSERT INTO request_logs (id, created_at, data) VALUES ('q', ?1, ?2)",
                      {t, json::to_json(log_at("q", t))}));
    ASSERT_TRUE(c.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  fs::rename(copy, home.db_path());

  ASSERT_TRUE(store->save_request_logs({log_at("b", t)}));
  auto logs = store->request_logs("");
  ASSERT_TRUE(logs) << logs.error().chain();
  EXPECT_THAT(ids(*logs), ElementsAre("q", "b", "a"));
}

}  // namespace
}  // namespace vantrel::config

namespace vantrel::config {
namespace {

// The listing is polled every few seconds over up to 90 days of rows: it
// must walk the index in order, never sort the rows in a temporary B-tree.
TEST(RequestLogs, ListingWalksTheIndexWithoutSorting) {
  fixture::TempHome home;
  auto store = fixture::open_store(home.db_path());
  auto connection = store->connect();
  ASSERT_TRUE(connection);
  auto stmt =
      connection->prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(kRequestLogsQuery));
  ASSERT_TRUE(stmt) << stmt.error().chain();
  ASSERT_TRUE(stmt->bind({std::string_view("2026-01-01T00:00:00+00:00")}));
  std::string plan;
  while (true) {
    auto more = stmt->step();
    ASSERT_TRUE(more);
    if (!*more) break;
    plan += stmt->text(3).value_or("") + "\n";
  }
  EXPECT_THAT(plan, ::testing::HasSubstr("USING INDEX request_logs_created_id"));
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

// A database made before the listing's index replaced the one on created_at
// alone gets the new index, and keeps no second one to maintain.
TEST(RequestLogs, OpeningAnEarlierDatabaseReplacesItsIndex) {
  fixture::TempHome home;
  fixture::open_store(home.db_path());
  {
    auto c = fixture::raw(home.db_path());
    ASSERT_TRUE(
        c.exec_batch("DROP INDEX request_logs_created_id;"
                     "CREATE INDEX request_logs_created ON request_logs(created_at);"));
  }
  fixture::open_store(home.db_path());
  EXPECT_THAT(
      fixture::raw_column(
          home.db_path(),
          "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"),
      ::testing::ElementsAre("request_logs_created_id"));
}

}  // namespace
}  // namespace vantrel::config
