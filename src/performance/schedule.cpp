#include "performance/schedule.hpp"

#include <algorithm>

#include "performance/summary.hpp"

namespace vantrel::performance {

std::int64_t schedule_interval_ms(const config::PerformanceSettings& settings) {
  std::uint64_t minutes = std::clamp<std::uint64_t>(settings.interval_minutes, 5, 120);
  return static_cast<std::int64_t>(minutes) * 60'000;
}

std::vector<std::string> due_models(const config::AppConfig& config, std::int64_t now_ms) {
  std::vector<std::string> due;
  if (!config.performance_settings.enabled) return due;
  const std::int64_t interval = schedule_interval_ms(config.performance_settings);
  for (const config::Model& model : config.models) {
    if (!model.enabled) continue;
    const config::Provider* provider = config.find_provider(model.provider_id);
    if (!provider || !provider->enabled) continue;
    Summary s = summary_for(config, model, *provider, std::nullopt, std::nullopt, now_ms);
    if (!s.last_test_at || now_ms - *s.last_test_at >= interval) due.push_back(model.id);
  }
  return due;
}

}  // namespace vantrel::performance
