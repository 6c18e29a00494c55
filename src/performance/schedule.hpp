#pragma once
// The background speed-test schedule: which models are due, and the loop
// that starts runs for them.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/store.hpp"

namespace vantrel::performance {

class Runner;

inline constexpr std::int64_t kSchedulePassMs = 60'000;

// The stored interval clamped to 5..120 minutes, in milliseconds.
std::int64_t schedule_interval_ms(const config::PerformanceSettings& settings);

// Enabled models of enabled providers whose newest comparable sample is at
// least one interval old (or that have none), in document order. Empty when
// the schedule is switched off.
std::vector<std::string> due_models(const config::AppConfig& config, std::int64_t now_ms);

// One pass: starts a run for the models due at `now_ms`, if any. A refused
// start (a run is still active) is ignored; those models are due again at
// the next pass.
void schedule_pass(const std::shared_ptr<Runner>& runner,
                   const std::shared_ptr<config::ConfigStore>& store, std::int64_t now_ms);

// Runs for the life of the application as a detached task on its
// io_context: waits `period`, does a pass, and again, each wait starting
// after the pass. The settings are read anew at every pass. Ends only when
// its wait is cancelled. Reports nothing.
boost::asio::awaitable<void> schedule(
    std::shared_ptr<Runner> runner, std::shared_ptr<config::ConfigStore> store,
    std::chrono::milliseconds period = std::chrono::milliseconds(kSchedulePassMs));

}  // namespace vantrel::performance
