// The batched configuration writes of gateway requests.

#include "proxy/store_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cost/fingerprint.hpp"
#include "proxy/respond.hpp"

namespace vantrel::proxy {
namespace {

class StoreWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-writer-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    auto store = config::ConfigStore::open(home_ / "vantrel.db");
    ASSERT_TRUE(store) << store.error().chain();
    store_ = *store;
    ASSERT_TRUE(store_->update([](config::AppConfig& c) {
      config::Provider p;
      p.id = "p1";
      p.enabled = true;
      c.providers.push_back(p);
      config::Model m;
      m.id = "m1";
      m.provider_id = "p1";
      m.model_id = "up-m1";
      c.models.push_back(m);
    }));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  config::RequestLog finished(std::string status) const {
    config::RequestLog log;
    const auto config = store_->read();
    log.performance_model_id = "m1";
    log.performance_fingerprint = cost::fingerprint(config.models[0], config.providers[0]);
    log.status = std::move(status);
    log.upstream_duration_ms = 12;
    return log;
  }

  config::RequestLog row(std::string id) const {
    config::RequestLog log = finished("success");
    log.id = std::move(id);
    log.created_at = "2026-01-01T00:00:00+00:00";
    return log;
  }

  std::size_t stored_rows() const { return store_->request_logs("")->size(); }

  std::filesystem::path home_;
  std::shared_ptr<config::ConfigStore> store_;
};

TEST_F(StoreWriterTest, WhatArrivesDuringAWriteIsWrittenTogetherInOrder) {
  // A pool that runs nothing until told: every post lands in one batch.
  std::vector<std::function<void()>> queued;
  StoreWriter::Dispatch dispatch = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  auto writer = std::make_shared<StoreWriter>();
  for (std::string id : {"a", "b", "c"}) {
    config::RouteEvent event;
    event.id = id;
    writer->event(dispatch, store_, event);
  }
  writer->sample(dispatch, store_, finished("error"), true);
  writer->sample(dispatch, store_, finished("success"), false);
  writer->sample(dispatch, store_, finished("cancelled"), false);
  for (std::string id : {"r1", "r2"}) {
    config::RequestLog row = finished("success");
    row.id = id;
    row.created_at = "2026-01-01T00:00:00+00:00";
    writer->row(dispatch, store_, row);
  }
  ASSERT_EQ(queued.size(), 2u) << "one drain for the rows, one for the document";
  EXPECT_TRUE(store_->read().events.empty()) << "nothing is visible before it is written";

  for (auto& job : queued) job();
  const config::AppConfig after = store_->read();
  ASSERT_EQ(after.events.size(), 3u);
  EXPECT_EQ(after.events[0].id, "c");
  EXPECT_EQ(after.events[2].id, "a");
  const auto& samples = after.performance_samples.at("m1");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_FALSE(samples[0].success);
  EXPECT_TRUE(samples[1].success);
  EXPECT_EQ(samples[1].duration_ms, 12u);
  auto rows = store_->request_logs("");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);

  // The next post starts a new drain.
  writer->event(dispatch, store_, config::RouteEvent());
  EXPECT_EQ(queued.size(), 3u);
}

// Rows and the document are written apart: a document write under way (or
// waiting for a thread) holds no row up, and rows hold up no document.
TEST_F(StoreWriterTest, RowsAndTheDocumentAreWrittenApart) {
  std::vector<std::function<void()>> queued;
  StoreWriter::Dispatch dispatch = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  auto writer = std::make_shared<StoreWriter>(2);
  config::RouteEvent event;
  event.id = "e1";
  writer->event(dispatch, store_, event);
  ASSERT_TRUE(writer->reserve_row());
  writer->row(dispatch, store_, row("r1"));
  ASSERT_EQ(queued.size(), 2u);

  // The rows' drain runs first: the document still waits for its own.
  std::vector<std::function<void()>> drains = std::move(queued);
  queued.clear();
  drains[1]();
  EXPECT_EQ(stored_rows(), 1u);
  EXPECT_TRUE(store_->read().events.empty());
  // Its place is free again, whatever the document's drain is doing.
  EXPECT_TRUE(writer->reserve_row());
  EXPECT_TRUE(writer->reserve_row());
  drains[0]();
  ASSERT_EQ(store_->read().events.size(), 1u);

  // And the other way round: a document posted while rows wait for their
  // drain is written by its own.
  writer->row(dispatch, store_, row("r2"));
  event.id = "e2";
  writer->event(dispatch, store_, event);
  ASSERT_EQ(queued.size(), 2u);
  queued[1]();
  EXPECT_EQ(store_->read().events.front().id, "e2");
  EXPECT_EQ(stored_rows(), 1u);
  queued[0]();
  EXPECT_EQ(stored_rows(), 2u);
}

// The writer says when it has caught up after a backlog of rows, once per
// backlog; a queue that never held that many says nothing.
TEST_F(StoreWriterTest, CatchingUpAfterABacklogOfRowsIsReportedOnce) {
  std::vector<std::function<void()>> queued;
  StoreWriter::Dispatch dispatch = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  auto writer = std::make_shared<StoreWriter>();
  int reported = 0;
  writer->on_backlog_written(3, [&] { ++reported; });
  const auto post_rows = [&](int n) {
    for (int k = 0; k < n; ++k) {
      config::RequestLog row = finished("success");
      row.id = "r" + std::to_string(queued.size()) + "-" + std::to_string(k);
      row.created_at = "2026-01-01T00:00:00+00:00";
      writer->row(dispatch, store_, row);
    }
  };
  post_rows(2);
  ASSERT_EQ(queued.size(), 1u);
  queued.back()();
  EXPECT_EQ(reported, 0);
  post_rows(4);
  ASSERT_EQ(queued.size(), 2u);
  queued.back()();
  EXPECT_EQ(reported, 1);
  post_rows(1);
  queued.back()();
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(store_->request_logs("")->size(), 7u);
}

TEST_F(StoreWriterTest, EventBatchesOfAnySizeLeaveTheNewestInTheDocument) {
  std::vector<std::function<void()>> queued;
  StoreWriter::Dispatch dispatch = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  auto writer = std::make_shared<StoreWriter>();
  auto post = [&](int n) {
    config::RouteEvent event;
    event.id = std::to_string(n);
    writer->event(dispatch, store_, event);
  };
  // Batches below, at and above the limit, each on top of the last.
  struct Case {
    int first;
    int count;
  };
  for (const Case c : {Case{0, 5}, Case{5, 250}, Case{255, 251}, Case{506, 300}}) {
    for (int n = c.first; n < c.first + c.count; ++n) post(n);
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();
    queued.clear();
    const config::AppConfig after = store_->read();
    const int last = c.first + c.count - 1;
    const int kept = std::min(last + 1, static_cast<int>(config::kMaxEvents));
    ASSERT_EQ(after.events.size(), static_cast<std::size_t>(kept)) << "after " << last;
    for (int k = 0; k < kept; ++k) {
      ASSERT_EQ(after.events[static_cast<std::size_t>(k)].id, std::to_string(last - k))
          << "after " << last;
    }
  }
}

TEST_F(StoreWriterTest, PacedWritesWaitForTheirGapAndFlushWritesWhatWaits) {
  using std::chrono::milliseconds;
  std::vector<std::function<void()>> queued;
  StoreWriter::Dispatch dispatch = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  std::vector<std::pair<milliseconds, std::function<void()>>> deferred;
  auto writer = std::make_shared<StoreWriter>();
  // Rows are due after 40 ms, the document only after an hour.
  writer->pace({.rows = milliseconds(40), .document = std::chrono::hours(1)},
               [&](milliseconds delay, std::function<void()> job) {
                 deferred.emplace_back(delay, std::move(job));
               });
  auto post = [&](std::string id) {
    config::RouteEvent event;
    event.id = std::move(id);
    writer->event(dispatch, store_, event);
  };
  auto row = [&](std::string id) {
    config::RequestLog log = finished("success");
    log.id = std::move(id);
    log.created_at = "2026-01-01T00:00:00+00:00";
    writer->row(dispatch, store_, log);
  };
  auto rows = [&] { return store_->request_logs("")->size(); };

  // Nothing written yet: the first write of each starts at once.
  post("a");
  row("r1");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(deferred.empty());
  for (auto& job : queued) job();
  queued.clear();
  EXPECT_EQ(store_->read().events.size(), 1u);
  EXPECT_EQ(rows(), 1u);

  // Within the gaps: the event waits for the document's gap, the rows for
  // theirs, each on a timer of its own.
  post("b");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_GT(deferred[0].first, std::chrono::minutes(59));
  row("r2");
  row("r3");
  ASSERT_EQ(deferred.size(), 2u) << "the second row waits for the first one's timer";
  EXPECT_GT(deferred[1].first.count(), 0);
  EXPECT_LE(deferred[1].first, milliseconds(40));
  EXPECT_TRUE(queued.empty());
  std::this_thread::sleep_for(milliseconds(50));
  deferred[1].second();
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(rows(), 3u);
  EXPECT_EQ(store_->read().events.size(), 1u) << "the event is not due for an hour";
  EXPECT_EQ(deferred.size(), 2u) << "nothing else waits for the rows";

  // A stop writes everything that waits, without the timer.
  post("c");
  row("r4");
  writer->flush();
  EXPECT_EQ(rows(), 4u);
  auto events = store_->read().events;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, "c");
  EXPECT_EQ(events[1].id, "b");
}

// Places for rows run out: reservations wait, in order, until a batch has
// been written, while rows posted without one still go in. No row is lost.
TEST_F(StoreWriterTest, AFullWriterHoldsReservationsAndKeepsEveryRow) {
  std::vector<std::function<void()>> queued;
  StoreWriter::Dispatch dispatch = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  auto writer = std::make_shared<StoreWriter>(2);
  ASSERT_TRUE(writer->reserve_row());
  writer->row(dispatch, store_, row("r1"));
  ASSERT_TRUE(writer->reserve_row());
  EXPECT_FALSE(writer->reserve_row()) << "both places are taken until r2 is posted";
  writer->row(dispatch, store_, row("r2"));
  EXPECT_FALSE(writer->reserve_row());

  std::vector<std::string> served;
  writer->reserve_row([&] { served.push_back("a"); });
  writer->reserve_row([&] { served.push_back("b"); });
  writer->reserve_row([&] { served.push_back("c"); });
  EXPECT_FALSE(writer->reserve_row()) << "no reservation overtakes those that wait";
  // A request dropped before its end reserved nothing; its row goes in.
  writer->row(dispatch, store_, row("dropped"));
  EXPECT_TRUE(served.empty());

  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(stored_rows(), 3u);
  EXPECT_EQ(served, (std::vector<std::string>{"a", "b"})) << "two places freed, two served";
  writer->row(dispatch, store_, row("ra"));
  writer->row(dispatch, store_, row("rb"));
  ASSERT_EQ(queued.size(), 2u);
  queued[1]();
  EXPECT_EQ(served, (std::vector<std::string>{"a", "b", "c"}));
  writer->row(dispatch, store_, row("rc"));
  queued.back()();
  EXPECT_EQ(stored_rows(), 6u);
  EXPECT_TRUE(writer->reserve_row());
}

// Rows that hold half the places, or that a reservation waits for, are
// written at once, whatever their pacing gap.
TEST_F(StoreWriterTest, RowsThatPressForPlacesSkipTheirGap) {
  using std::chrono::milliseconds;
  std::vector<std::function<void()>> queued;
  StoreWriter::Dispatch dispatch = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  std::vector<std::function<void()>> deferred;
  auto writer = std::make_shared<StoreWriter>(4);
  writer->pace(
      {.rows = std::chrono::hours(1), .document = std::chrono::hours(1)},
      [&](milliseconds, std::function<void()> job) { deferred.push_back(std::move(job)); });
  writer->row(dispatch, store_, row("first"));
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();  // the first write is never paced

  writer->row(dispatch, store_, row("waits"));
  EXPECT_EQ(queued.size(), 1u) << "one row of four places waits for its gap";
  EXPECT_EQ(deferred.size(), 1u);
  writer->row(dispatch, store_, row("half"));
  ASSERT_EQ(queued.size(), 2u) << "two of four places: due now";
  queued[1]();
  EXPECT_EQ(stored_rows(), 3u);

  // Every place taken (three reserved, one by a row waiting for its gap):
  // a reservation that must wait brings the row's write forward.
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(writer->reserve_row());
  writer->row(dispatch, store_, row("gap"));
  EXPECT_EQ(queued.size(), 2u);
  bool reserved = false;
  writer->reserve_row([&] { reserved = true; });
  EXPECT_FALSE(reserved);
  ASSERT_EQ(queued.size(), 3u);
  queued[2]();
  EXPECT_TRUE(reserved);
  EXPECT_EQ(stored_rows(), 4u);
}

// An answer whose row finds every place taken does not end until the
// writer has written a batch: an agent can hold no more answers without
// their stored row than the writer has places.
TEST_F(StoreWriterTest, AnAnswerEndsOnlyOnceItsRowHasAPlace) {
  std::vector<std::function<void()>> queued;
  auto client = resilience::Client::create({});
  ASSERT_TRUE(client);
  ProxyContext context{
      .store = store_,
      .client = std::move(*client),
      .session_routes = std::make_shared<SessionRoutes>(),
      .health = {},
      .blocking = [&](std::function<void()> job) { queued.push_back(std::move(job)); },
      .store_writer = std::make_shared<StoreWriter>(1)};
  boost::asio::io_context io;
  // Reads an answer's body to its end; true once it has ended.
  auto read_all = [&](Response answer, bool& ended) {
    boost::asio::co_spawn(
        io,
        [&ended, stream = std::move(answer.stream)]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto chunk = co_await stream->next();
            if (!chunk || !*chunk) break;
          }
          ended = true;
        },
        [](std::exception_ptr) {});
  };
  auto answer = [&] {
    Response response;
    response.body = "{}";
    return respond(std::move(response),
                   traffic::Capture::create("chat/completions", boost::json::object(), {}),
                   context);
  };

  bool first = false;
  read_all(answer(), first);
  io.poll();
  EXPECT_TRUE(first) << "a free place: the answer ends at once";
  ASSERT_EQ(queued.size(), 1u) << "its row waits for the writer";

  bool second = false;
  read_all(answer(), second);
  io.restart();
  io.poll();
  EXPECT_FALSE(second) << "the one place is taken by a row not yet written";

  queued[0]();
  EXPECT_EQ(stored_rows(), 1u);
  io.restart();
  io.poll();
  EXPECT_TRUE(second);
  ASSERT_EQ(queued.size(), 2u);
  queued[1]();
  EXPECT_EQ(stored_rows(), 2u);
}

}  // namespace
}  // namespace vantrel::proxy
