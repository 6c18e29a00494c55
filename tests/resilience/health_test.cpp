#include "resilience/health.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/record.hpp"

namespace vantrel::resilience {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// A monotonic clock that moves only when told to.
struct FakeClock {
  std::shared_ptr<Instant> now = std::make_shared<Instant>(std::chrono::hours(1000));
  MonotonicClock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

class HealthTest : public ::testing::Test {
 protected:
  // Takes a lease on `model` and completes it with `status`.
  void outcome(std::uint16_t status, std::optional<std::uint64_t> retry_after = std::nullopt,
               const char* model = "m") {
    auto lease = health.acquire(model);
    ASSERT_TRUE(lease) << "model refused before status " << status;
    std::move(*lease).complete(status, retry_after, settings);
  }
  Status status(const char* model = "m") const {
    for (auto& s : health.statuses()) {
      if (s.model_id == model) return s;
    }
    return Status{};
  }

  FakeClock clock;
  Health health{clock.clock()};
  Settings settings;  // threshold 3, cool-down 30
};

TEST_F(HealthTest, UnknownModelGetsPlainLeaseAndHealthyCircuit) {
  EXPECT_TRUE(health.available("m"));
  EXPECT_TRUE(health.statuses().empty());
  auto lease = health.acquire("m");
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->probe());
  EXPECT_EQ(lease->generation(), 0u);
  EXPECT_EQ(status(), (Status{"m", 0, "healthy", 0, 0}));
}

TEST_F(HealthTest, ThresholdOpensForCooldownThenProbes) {
  outcome(500);
  outcome(503);
  EXPECT_EQ(status(), (Status{"m", 2, "healthy", 0, 503}));
  outcome(502);
  EXPECT_EQ(status(), (Status{"m", 3, "cooldown", 30, 502}));
  EXPECT_FALSE(health.available("m"));
  EXPECT_EQ(health.unavailable(), std::vector<std::string>{"m"});
  EXPECT_FALSE(health.acquire("m"));

  clock.advance(29s);
  EXPECT_FALSE(health.acquire("m"));
  clock.advance(1s);  // a deadline equal to now counts as reached
  EXPECT_EQ(status().state, "ready_to_probe");
  EXPECT_TRUE(health.available("m"));
  EXPECT_TRUE(health.unavailable().empty());
  auto probe = health.acquire("m");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->probe());
  EXPECT_FALSE(health.available("m"));
  EXPECT_EQ(health.unavailable(), std::vector<std::string>{"m"});
  EXPECT_FALSE(health.acquire("m"));
  EXPECT_EQ(status().state, "probing");

  std::move(*probe).complete(200, std::nullopt, settings);
  EXPECT_EQ(status(), (Status{"m", 0, "healthy", 0, 200}));
  EXPECT_TRUE(health.acquire("m"));
}

TEST_F(HealthTest, RefusalsOpenAtOnceWithRetryAfterClamped) {
  struct Case {
    std::uint16_t status;
    std::optional<std::uint64_t> retry_after;
    std::uint64_t seconds;
  };
  const Case cases[] = {
      {429, 120, 120}, {401, std::nullopt, 30}, {402, 0, 1}, {403, 99999, 3600}, {429, 3600, 3600},
  };
  for (const auto& c : cases) {
    Health h(clock.clock());
    auto lease = h.acquire("m");
    std::move(*lease).complete(c.status, c.retry_after, settings);
    auto s = h.statuses().at(0);
    EXPECT_EQ(s.state, "cooldown") << c.status;
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.retry_after_seconds, c.seconds) << c.status;
    EXPECT_EQ(h.circuit("m")->generation, 1u);
  }
}

TEST_F(HealthTest, TimeoutCountsLikeServerErrorAndSuccessClearsCount) {
  outcome(408);
  outcome(408);
  EXPECT_EQ(status().failures, 2u);
  outcome(404);  // not a failure, not a success: count kept
  EXPECT_EQ(status(), (Status{"m", 2, "healthy", 0, 404}));
  outcome(204);
  EXPECT_EQ(status(), (Status{"m", 0, "healthy", 0, 204}));
  outcome(408);
  outcome(408);
  outcome(408);
  EXPECT_EQ(status().state, "cooldown");
}

TEST_F(HealthTest, ProbeOutcomes) {
  auto open_and_probe = [&] {
    outcome(429);
    clock.advance(30s);
    auto probe = health.acquire("m");
    EXPECT_TRUE(probe && probe->probe());
    return std::move(*probe);
  };

  // A failing probe reopens whatever the threshold.
  settings.failure_threshold = 20;
  open_and_probe().complete(500, std::nullopt, settings);
  EXPECT_EQ(status(), (Status{"m", 2, "cooldown", 30, 500}));
  clock.advance(30s);

  // A probe answered 404 closes, keeps the count, so one more 5xx reopens.
  settings.failure_threshold = 3;
  auto probe = health.acquire("m");
  ASSERT_TRUE(probe && probe->probe());
  std::move(*probe).complete(404, std::nullopt, settings);
  EXPECT_EQ(status(), (Status{"m", 2, "healthy", 0, 404}));
  outcome(503);
  EXPECT_EQ(status().state, "cooldown");
  EXPECT_EQ(status().failures, 3u);
}

TEST_F(HealthTest, DroppedProbeGivesTheSlotBack) {
  outcome(429);
  clock.advance(30s);
  {
    auto probe = health.acquire("m");
    ASSERT_TRUE(probe && probe->probe());
    auto moved = std::move(*probe);  // moving does not release
    EXPECT_EQ(status().state, "probing");
  }
  EXPECT_EQ(status().state, "ready_to_probe");
  auto again = health.acquire("m");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->probe());
}

TEST_F(HealthTest, StaleLeaseChangesNothing) {
  auto first = health.acquire("m");
  auto second = health.acquire("m");
  ASSERT_TRUE(first && second);
  std::move(*first).complete(401, std::nullopt, settings);
  std::move(*second).complete(200, std::nullopt, settings);
  EXPECT_EQ(status(), (Status{"m", 1, "cooldown", 30, 401}));
}

TEST_F(HealthTest, ResetDuringProbeMakesItsOutcomeStale) {
  outcome(429);
  clock.advance(30s);
  auto probe = health.acquire("m");
  ASSERT_TRUE(probe && probe->probe());
  health.reset_model("m");
  EXPECT_EQ(status(), (Status{"m", 0, "healthy", 0, 0}));
  EXPECT_EQ(health.circuit("m")->generation, 2u);

  // A new plain lease is possible at once; the old probe's outcome is ignored.
  auto fresh = health.acquire("m");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->probe());
  std::move(*probe).complete(500, std::nullopt, settings);
  EXPECT_EQ(status(), (Status{"m", 0, "healthy", 0, 0}));

  // And a dropped stale probe does not clear a newer probe.
  outcome(429);
  clock.advance(30s);
  auto stale = health.acquire("m");
  health.reset();
  outcome(429);
  clock.advance(30s);
  auto current = health.acquire("m");
  ASSERT_TRUE(current && current->probe());
  stale.reset();
  EXPECT_EQ(status().state, "probing");
}

TEST_F(HealthTest, ResetOfUnknownModelCreatesNothing) {
  health.reset_model("ghost");
  health.reset();
  EXPECT_TRUE(health.statuses().empty());
  EXPECT_FALSE(health.circuit("ghost"));
}

TEST(CircuitOutcome, FailuresSaturate) {
  Settings settings;
  Circuit c;
  c.failures = UINT32_MAX - 1;
  auto now = std::chrono::steady_clock::now();
  record_outcome(c, 500, false, std::nullopt, settings, now);
  EXPECT_EQ(c.failures, UINT32_MAX);
  record_outcome(c, 500, true, std::nullopt, settings, now);
  EXPECT_EQ(c.failures, UINT32_MAX);
  EXPECT_EQ(c.generation, 2u);
  record_outcome(c, 418, false, std::nullopt, settings, now);
  EXPECT_EQ(c.failures, UINT32_MAX);
  EXPECT_FALSE(c.open_until);
}

TEST_F(HealthTest, StatusesReportWholeSecondsAndProbingFirst) {
  outcome(429, 30);
  clock.advance(100ms);
  EXPECT_EQ(status().retry_after_seconds, 29u);
  clock.advance(30s);
  EXPECT_EQ(status().retry_after_seconds, 0u);
  auto probe = health.acquire("m");
  EXPECT_EQ(status().state, "probing");

  std::string json = json::to_json(status());
  EXPECT_EQ(
      json,
      R"({"model_id":"m","failures":1,"state":"probing","retry_after_seconds":0,"last_status":429})");
}

TEST_F(HealthTest, LeasesWorkAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) {
        std::string model = "m" + std::to_string((t + i) % 4);
        if (auto lease = health.acquire(model))
          std::move(*lease).complete(i % 2 ? 200 : 404, std::nullopt, settings);
        health.available(model);
        health.statuses();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(health.statuses().size(), 4u);
}

}  // namespace
}  // namespace vantrel::resilience
