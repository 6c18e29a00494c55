/*
 * Checks when a session should leave its current model for the one its route would pick now. The
 * fixture keeps the session on "a" and puts "a" and "b" behind several routes; the tests change
 * the config or the scripted measurements and then call slow(), which hands both to
 * balanced_session_is_slow. A true result means the session moves. Changes made between two calls
 * take effect at the next one.
 */
#include "router/session_recheck.hpp"

#include <gtest/gtest.h>

#include "router/decision_fixtures.hpp"

namespace vantrel::router {
namespace {

using config::ModelTier;
using testing::request;

PerformanceSummary measured(std::uint64_t samples, double success,
                            std::optional<double> duration = 1000) {
  return PerformanceSummary{.duration_ms = duration, .success_rate = success, .samples = samples};
}

// The session is on "a"; the route "smart" is a balanced "qel" route over a and b.
struct RecheckTest : ::testing::Test {
  config::AppConfig config = testing::catalogue(
      {testing::priced("a", ModelTier::Fast), testing::priced("b", ModelTier::Fast)});
  testing::ScriptedPerformance performance;

  void SetUp() override {
    config.routes = {testing::rule("smart", "qel", {"a", "b"}),
                     testing::rule("rr", "round_robin", {"a", "b"}),
                     testing::rule("fx", "fixed", {"a"})};
  }
  bool slow(const RoutePreviewInput& in = request("vantrel/smart")) {
    // The lookup is dereferenced unchecked, so "a" must stay in config.models; the tests disable
    // it or drop it from the route, but do not erase it.
    const config::Model current = *config.find_model("a");
    return balanced_session_is_slow(config, in, current, performance);
  }
  void measure(PerformanceSummary a, PerformanceSummary b) {
    performance.by_model["a"] = a;
    performance.by_model["b"] = b;
  }
};

TEST_F(RecheckTest, OnlyBalancedQelRoutes) {
  measure(measured(5, 0.1), measured(5, 1.0));  // would move
  ASSERT_TRUE(slow());
  // These measurements would move a session on "smart", so a false here comes from the requested
  // name alone.
  for (const char* requested : {"vantrel/auto", "vantrel/model/a", "vantrel/rr", "vantrel/fx",
                                "vantrel/none", "vantrel/"}) {
    EXPECT_FALSE(slow(request(requested))) << requested;
  }
  EXPECT_FALSE(slow(request()));

  config.routes[0].automatic_policy = config.policy;
  // A "speed" policy on the route stops the re-check; after the reset below, the global "cost"
  // does the same.
  config.routes[0].automatic_policy->decision_preference = "speed";
  EXPECT_FALSE(slow());
  config.routes[0].automatic_policy.reset();
  config.policy.decision_preference = "cost";
  EXPECT_FALSE(slow());
  // The route's own balanced policy replaces a global "cost"; a disabled
  // route is still re-checked.
  config.routes[0].automatic_policy = config::RoutingPolicy{};
  config.routes[0].enabled = false;
  EXPECT_TRUE(slow());
}

TEST_F(RecheckTest, CurrentModelGoneMovesWithoutMeasurements) {
  EXPECT_FALSE(slow());  // the pick is "a" itself
  config.models[0].enabled = false;
  EXPECT_TRUE(slow());
  config.models[0].enabled = true;
  // Here "a" is enabled again but no longer a candidate of the route, which also moves the
  // session.
  config.routes[0].model_ids = {"b"};
  EXPECT_TRUE(slow());
}

TEST_F(RecheckTest, MeasuredConditions) {
  struct Case {
    const char* name;
    PerformanceSummary current;
    PerformanceSummary pick;
    bool move;
  };
  // A ratio of 1600 / 1000 = 1.6 moves the session and 1500 / 1000 = 1.5 does not. One sample is
  // too few to judge by, even at a success rate of 0.0, and an unknown duration is not treated as
  // slow.
  const Case cases[] = {
      {"current has one sample", measured(1, 0.0), measured(5, 1.0), false},
      {"pick fails too", measured(5, 0.1), measured(5, 0.4), false},
      {"current fails", measured(5, 0.4), measured(5, 0.9), true},
      {"current 1.6 times slower", measured(5, 1.0, 1600), measured(5, 1.0, 1000), true},
      {"current 1.5 times slower", measured(5, 1.0, 1500), measured(5, 1.0, 1000), false},
      {"current latency unknown", measured(5, 1.0, std::nullopt), measured(5, 1.0, 1000), false},
      {"current is the pick", measured(5, 1.0, 900), measured(5, 1.0, 1000), false},
  };
  for (const Case& c : cases) {
    // Both entries are overwritten, so no case sees the figures of the one before.
    measure(c.current, c.pick);
    EXPECT_EQ(slow(), c.move) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::router
