/*
 * Checks which models count as due for a scheduled speed test and how the scheduler turns them
 * into runs. The plain tests pass hand-built configurations and a chosen time, so their results
 * don't depend on the clock. The ScheduleLoopTest cases use the store, runner and fake upstream of
 * SpeedFixture: a pass or the loop starts a run, run_to_end() has to drive the io_context before
 * probes go out, and the results are read back from the store as samples.
 */
#include "performance/schedule.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "performance/fingerprint.hpp"
#include "performance/summary.hpp"

namespace vantrel::performance {
namespace {

TEST(Schedule, IntervalIsClampedTo5To120Minutes) {
  // Out-of-range stored values are moved to the nearest limit: 0 and 1 become 5 and 500 becomes
  // 120, while 30 stays and gives 1,800,000 ms.
  for (auto [stored, minutes] :
       {std::pair<std::uint64_t, std::int64_t>{0, 5}, {1, 5}, {30, 30}, {500, 120}}) {
    EXPECT_EQ(schedule_interval_ms({.version = 1, .enabled = true, .interval_minutes = stored}),
              minutes * 60'000);
  }
}

TEST(Schedule, DueModels) {
  const std::int64_t now = 50'000'000;
  config::AppConfig c;
  c.performance_settings = {1, true, 30};
  c.providers = {config::Provider{.id = "p", .enabled = true},
                 config::Provider{.id = "off", .enabled = false}};
  auto model = [](std::string id, std::string provider, bool enabled) {
    config::Model m;
    m.id = id;
    m.provider_id = provider;
    m.model_id = id;
    m.enabled = enabled;
    return m;
  };
  // The order matters: the samples below pick their models by index, and due_models() is expected
  // to answer in this order.
  c.models = {model("never", "p", true),          model("exact", "p", true),
              model("young", "p", true),          model("old-fp", "p", true),
              model("disabled", "p", false),      model("prov-off", "off", true),
              model("prov-missing", "gone", true)};
  // Takes the fingerprint with the first provider, so it fits only models of "p".
  auto sample_at = [&](const config::Model& m, std::int64_t at) {
    Sample s;
    s.at = at;
    s.fingerprint = fingerprint(m, c.providers[0]);
    return s;
  };
  const std::int64_t interval = 30 * 60'000;
  // An age of exactly one interval is due: 50,000,000 - 1,800,000 = 48,200,000 qualifies, and a
  // sample one millisecond later does not.
  c.performance_samples["exact"] = {sample_at(c.models[1], now - interval)};
  c.performance_samples["young"] = {sample_at(c.models[2], now - interval + 1)};
  Sample stale_fp = sample_at(c.models[3], now);
  // The sample is as new as can be, but its fingerprint doesn't match the model, so it can't hold
  // back a new test.
  stale_fp.fingerprint = "[]";
  c.performance_samples["old-fp"] = {stale_fp};

  EXPECT_EQ(due_models(c, now), (std::vector<std::string>{"never", "exact", "old-fp"}));
  c.performance_settings.enabled = false;
  EXPECT_TRUE(due_models(c, now).empty());
}

}  // namespace
}  // namespace vantrel::performance

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "common/time.hpp"
#include "speed_fixture.hpp"

namespace vantrel::performance {
namespace {

class ScheduleLoopTest : public SpeedFixture {
 protected:
  void SetUp() override {
    // Opens the store that add_provider() and add_model() write to, so it has to come first.
    SpeedFixture::SetUp();
    add_provider("p", config::ProviderKind::OpenAiCompatible, "sk-test-key");
    add_model("due", "p");
    add_model("fresh", "p");
    add_model("disabled", "p", "", false);
    // "fresh" was measured just now (a live sample counts too).
    ASSERT_TRUE(store_->update([](config::AppConfig& c) {
      Sample s;
      s.at = time::now_epoch_ms();
      s.fingerprint = fingerprint(*c.find_model("fresh"), *c.find_provider("p"));
      s.success = true;
      c.performance_samples["fresh"] = {s};
    }));
  }
};

TEST_F(ScheduleLoopTest, APassStartsOneRunForTheDueModelsOnly) {
  ASSERT_TRUE(store_->update([](config::AppConfig& c) { c.performance_settings.enabled = false; }));
  schedule_pass(runner, store_, time::now_epoch_ms());
  EXPECT_EQ(runner->job(), Job{});

  ASSERT_TRUE(store_->update([](config::AppConfig& c) { c.performance_settings.enabled = true; }));
  schedule_pass(runner, store_, time::now_epoch_ms());
  // Nothing has run on the io_context yet, so the job can't progress between this copy and the
  // comparison after the refused pass.
  Job started = runner->job();
  EXPECT_TRUE(started.running);
  EXPECT_EQ(started.total_models, 1u);
  schedule_pass(runner, store_, time::now_epoch_ms());  // refused while the run is active
  EXPECT_EQ(runner->job(), started);

  ASSERT_TRUE(run_to_end());
  EXPECT_EQ(runner->job().completed_models, 1u);
  EXPECT_EQ(samples("due").size(), 3u);
  EXPECT_EQ(samples("fresh").size(), 1u);
  EXPECT_TRUE(samples("disabled").empty());
  const Job finished = runner->job();
  schedule_pass(runner, store_, time::now_epoch_ms());  // nothing is due any more
  EXPECT_EQ(runner->job(), finished);
}

TEST_F(ScheduleLoopTest, TheLoopProbesDueModelsAfterItsPeriod) {
  boost::asio::cancellation_signal stop;
  boost::asio::co_spawn(io, schedule(runner, store_, std::chrono::milliseconds(5)),
                        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  std::thread worker([&] { run_to_end(); });
  const bool probed = upstream.wait_for_requests(3);
  // A cancellation_signal isn't thread-safe, so the emit is posted to the worker thread that runs
  // the coroutine. Without it the loop would keep the io_context busy until the 30-second bound.
  boost::asio::post(io, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  // Joins before the assertions, because returning early with a joinable thread would terminate
  // the process.
  worker.join();
  ASSERT_TRUE(probed);
  ASSERT_TRUE(io.stopped());

  for (const RecordedRequest& r : upstream.requests()) EXPECT_TRUE(asks_for(r, "up-due"));
  // One run's worth, however many 5 ms passes there were: passes during the run are refused, and
  // afterwards the new samples keep the model from being due.
  EXPECT_EQ(samples("due").size(), 3u);
  EXPECT_EQ(samples("fresh").size(), 1u);
}

}  // namespace
}  // namespace vantrel::performance

namespace vantrel::performance {
namespace {

TEST(Schedule, ExtremeSampleTimesNeitherOverflowNorCount) {
  config::AppConfig c;
  c.performance_settings = {1, true, 30};
  c.providers = {config::Provider{.id = "p", .enabled = true}};
  config::Model m;
  m.id = "m";
  m.provider_id = "p";
  m.enabled = true;
  c.models = {m};
  Sample s;
  s.at = std::numeric_limits<std::int64_t>::min();
  s.fingerprint = fingerprint(m, c.providers[0]);
  c.performance_samples["m"] = {s};
  // The plain difference would be 2^64 - 1, which doesn't fit std::int64_t, and signed overflow is
  // undefined behaviour.
  EXPECT_EQ(due_models(c, std::numeric_limits<std::int64_t>::max()), std::vector<std::string>{"m"});
  Summary summary = summary_for(c, m, c.providers[0], std::nullopt, std::nullopt,
                                std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(summary.stale);
  EXPECT_EQ(summary.last_test_at, s.at);
}

}  // namespace
}  // namespace vantrel::performance
