#pragma once
// Which models the background speed-test schedule should measure now.

#include <cstdint>
#include <string>
#include <vector>

#include "config/app_config.hpp"

namespace vantrel::performance {

inline constexpr std::int64_t kSchedulePassMs = 60'000;

// The stored interval clamped to 5..120 minutes, in milliseconds.
std::int64_t schedule_interval_ms(const config::PerformanceSettings& settings);

// Enabled models of enabled providers whose newest comparable sample is at
// least one interval old (or that have none), in document order. Empty when
// the schedule is switched off.
std::vector<std::string> due_models(const config::AppConfig& config, std::int64_t now_ms);

}  // namespace vantrel::performance
