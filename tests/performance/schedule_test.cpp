#include <gtest/gtest.h>

#include "performance/fingerprint.hpp"
#include "performance/schedule.hpp"

namespace vantrel::performance {
namespace {

TEST(Schedule, IntervalIsClampedTo5To120Minutes) {
  for (auto [stored, minutes] : {std::pair<std::uint64_t, std::int64_t>{0, 5}, {1, 5}, {30, 30}, {500, 120}}) {
    EXPECT_EQ(schedule_interval_ms({.version = 1, .enabled = true, .interval_minutes = stored}), minutes * 60'000);
  }
}

TEST(Schedule, DueModels) {
  const std::int64_t now = 50'000'000;
  config::AppConfig c;
  c.performance_settings = {1, true, 30};
  c.providers = {config::Provider{.id = "p", .enabled = true}, config::Provider{.id = "off", .enabled = false}};
  auto model = [](std::string id, std::string provider, bool enabled) {
    config::Model m;
    m.id = id;
    m.provider_id = provider;
    m.model_id = id;
    m.enabled = enabled;
    return m;
  };
  c.models = {model("never", "p", true), model("exact", "p", true), model("young", "p", true),
              model("old-fp", "p", true), model("disabled", "p", false), model("prov-off", "off", true),
              model("prov-missing", "gone", true)};
  auto sample_at = [&](const config::Model& m, std::int64_t at) {
    Sample s;
    s.at = at;
    s.fingerprint = fingerprint(m, c.providers[0]);
    return s;
  };
  const std::int64_t interval = 30 * 60'000;
  c.performance_samples["exact"] = {sample_at(c.models[1], now - interval)};
  c.performance_samples["young"] = {sample_at(c.models[2], now - interval + 1)};
  Sample stale_fp = sample_at(c.models[3], now);
  stale_fp.fingerprint = "[]";
  c.performance_samples["old-fp"] = {stale_fp};

  EXPECT_EQ(due_models(c, now), (std::vector<std::string>{"never", "exact", "old-fp"}));
  c.performance_settings.enabled = false;
  EXPECT_TRUE(due_models(c, now).empty());
}

}  // namespace
}  // namespace vantrel::performance
