// The batched configuration writes of gateway requests.

#include "proxy/store_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cost/fingerprint.hpp"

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
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(store_->read().events.empty()) << "nothing is visible before it is written";

  queued[0]();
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
  EXPECT_EQ(queued.size(), 2u);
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

  // Nothing written yet: the first write starts at once.
  post("a");
  row("r1");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(deferred.empty());
  queued[0]();
  EXPECT_EQ(store_->read().events.size(), 1u);
  EXPECT_EQ(rows(), 1u);

  // Within the gaps: the event waits for the document's gap; rows coming
  // meanwhile are due sooner and bring the drain forward, the earlier timer
  // then counts no more.
  post("b");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_GT(deferred[0].first, std::chrono::minutes(59));
  row("r2");
  row("r3");
  ASSERT_EQ(deferred.size(), 2u);
  EXPECT_GT(deferred[1].first.count(), 0);
  EXPECT_LE(deferred[1].first, milliseconds(40));
  deferred[0].second();
  EXPECT_EQ(queued.size(), 1u);
  std::this_thread::sleep_for(milliseconds(50));
  deferred[1].second();
  ASSERT_EQ(queued.size(), 2u);
  queued[1]();
  EXPECT_EQ(rows(), 3u);
  // The event is not due for an hour: the drain waits for it.
  EXPECT_EQ(store_->read().events.size(), 1u);
  ASSERT_EQ(deferred.size(), 3u);
  EXPECT_GT(deferred[2].first, std::chrono::minutes(59));

  // A stop writes everything that waits, without the timer.
  post("c");
  writer->flush();
  auto events = store_->read().events;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, "c");
  EXPECT_EQ(events[1].id, "b");
}

}  // namespace
}  // namespace vantrel::proxy
