/*
 * Checks how a finished request log turns into a speed sample and how samples are kept in the
 * config store. sample_from_log is tested by itself with plain values. record_log runs against a
 * real store, where it must drop logs whose fingerprint no longer fits, keep at most thirty
 * samples a model, and remove the lists of deleted models when it accepts a sample.
 */
#include "performance/record.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantrel::performance {
namespace {

// Gives each test its own store with one provider and the models a and b, in that order, which
// differ only in id.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; remove_all then clears what an earlier
    // process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-record-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto store = config::ConfigStore::open(dir_ / "vantrel.db");
    ASSERT_TRUE(store) << store.error().chain();
    store_ = *store;
    auto r = store_->update([](config::AppConfig& c) {
      c.providers = {config::Provider{.id = "p", .base_url = "http://a", .enabled = true}};
      config::Model a;
      a.id = "a";
      a.provider_id = "p";
      a.model_id = "up-a";
      config::Model b = a;
      b.id = "b";
      c.models = {a, b};
    });
    ASSERT_TRUE(r);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Takes the fingerprint from the config as it is at the call, so a log made before a config
  // change is stale afterwards. The model must exist, since the result of find_model is
  // dereferenced.
  config::RequestLog log_for(std::string model_id) {
    config::AppConfig c = store_->read();
    config::RequestLog log;
    log.performance_model_id = model_id;
    log.performance_fingerprint = fingerprint(*c.find_model(model_id), c.providers[0]);
    log.status = "success";
    log.upstream_duration_ms = 500;
    return log;
  }

  std::filesystem::path dir_;
  std::shared_ptr<config::ConfigStore> store_;
};

TEST(SampleFromLog, StatusStreamingAndProbeRules) {
  config::RequestLog log;
  log.performance_model_id = "m";
  log.status = "success";
  log.first_content_ms = 40;
  log.output_tokens = 7;
  log.performance_context_tokens = 32;
  EXPECT_FALSE(sample_from_log(log, false, 5)->first_content_ms);  // not streamed
  log.streaming = true;
  auto s = sample_from_log(log, true, 5);
  EXPECT_EQ(s->first_content_ms, 40u);
  EXPECT_TRUE(s->success);
  EXPECT_EQ(s->at, 5);
  EXPECT_TRUE(s->probe);

  log.first_content_ms.reset();
  // The same log without a first-content time is a success for an ordinary request and a failure
  // for a probe.
  EXPECT_TRUE(sample_from_log(log, false, 5)->success);
  EXPECT_FALSE(sample_from_log(log, true, 5)->success);  // a probe needs first content
  log.status = "error";
  EXPECT_FALSE(sample_from_log(log, false, 5)->success);
  // An error yields a failed sample, but a cancelled request yields none, and neither does a log
  // without a model id.
  log.status = "cancelled";
  EXPECT_FALSE(sample_from_log(log, false, 5));
  log.status = "success";
  log.performance_model_id.clear();
  EXPECT_FALSE(sample_from_log(log, false, 5));
}

TEST_F(RecordTest, KeepsTheNewestThirty) {
  // The durations run from 0 to 30, which is 31 samples; the oldest, 0, falls out and 1 to 30
  // remain.
  for (int k = 0; k < 31; ++k) {
    auto log = log_for("a");
    log.upstream_duration_ms = static_cast<std::uint64_t>(k);
    ASSERT_TRUE(record_log(*store_, log, false));
  }
  const auto list =
      store_->read().performance_samples.at("a");  // a copy: read() returns a temporary
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front().duration_ms, 1u);
  EXPECT_EQ(list.back().duration_ms, 30u);
}

TEST_F(RecordTest, AnOverlongStoredListShrinksToTheNewestThirtyAtTheNextSample) {
  auto seed = log_for("a");
  // Writes 40 samples straight into the store, past the limit in record_log. The next one makes
  // 41, with durations 0 to 40, and the newest thirty are 11 to 40.
  ASSERT_TRUE(store_->update([&](config::AppConfig& c) {
    for (std::uint64_t k = 0; k < 40; ++k) {
      Sample s;
      s.fingerprint = seed.performance_fingerprint;
      s.duration_ms = k;
      c.performance_samples["a"].push_back(s);
    }
  }));
  seed.upstream_duration_ms = 40;
  ASSERT_TRUE(record_log(*store_, seed, false));
  const auto list =
      store_->read().performance_samples.at("a");  // a copy: read() returns a temporary
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front().duration_ms, 11u);
  EXPECT_EQ(list.back().duration_ms, 40u);
}

TEST_F(RecordTest, ChangedFingerprintOrDeletedModelDropsTheSampleAndPrunesOnlyOnAccept) {
  auto stale = log_for("a");
  ASSERT_TRUE(store_->update([](config::AppConfig& c) { c.providers[0].base_url = "http://b"; }));
  // Dropping a stale log is not an error: the call succeeds and stores nothing.
  ASSERT_TRUE(record_log(*store_, stale, false));
  EXPECT_FALSE(store_->read().performance_samples.contains("a"));

  auto late_b = log_for("b");
  ASSERT_TRUE(record_log(*store_, late_b, false));
  ASSERT_TRUE(store_->update([](config::AppConfig& c) { c.models.pop_back(); }));  // delete b
  ASSERT_TRUE(record_log(*store_, late_b, false));                   // b is gone: dropped
  EXPECT_EQ(store_->read().performance_samples.at("b").size(), 1u);  // and nothing pruned yet
  // This log carries the current fingerprint and is accepted, and that is what removes the list of
  // the deleted b.
  ASSERT_TRUE(record_log(*store_, log_for("a"), false));
  auto samples = store_->read().performance_samples;
  EXPECT_FALSE(samples.contains("b"));
  EXPECT_EQ(samples.at("a").size(), 1u);
}

}  // namespace
}  // namespace vantrel::performance
