/*
 * Turns stored settings and samples into background speed tests. The timer loop in schedule calls
 * schedule_pass, which reads the configuration, lets due_models pick the ids and hands them to the
 * runner. Nothing is remembered between passes: whether a model is due follows from its stored
 * sample times alone.
 */
#include "performance/schedule.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/time.hpp"
#include "performance/runner.hpp"
#include "performance/summary.hpp"

namespace vantrel::performance {

namespace asio = boost::asio;

std::int64_t schedule_interval_ms(const config::PerformanceSettings& settings) {
  // Clamping before the cast keeps the product small: 0 becomes 5 minutes (300,000 ms), 500
  // becomes 120 minutes (7,200,000 ms).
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
    // With no context size or vision requirement, live samples count as well as probes, so recent
    // traffic postpones a test. Only last_test_at is used; it is set even from samples past the
    // freshness limit, which matters because the interval can be longer than that limit.
    Summary s = summary_for(config, model, *provider, std::nullopt, std::nullopt, now_ms);
    std::int64_t age = 0;
    bool overflow = s.last_test_at && __builtin_sub_overflow(now_ms, *s.last_test_at, &age);
    // A sample time so far in the past that the age overflows is certainly old.
    if (!s.last_test_at || (overflow ? *s.last_test_at < 0 : age >= interval))
      due.push_back(model.id);
  }
  return due;
}

void schedule_pass(const std::shared_ptr<Runner>& runner,
                   const std::shared_ptr<config::ConfigStore>& store, std::int64_t now_ms) {
  std::vector<std::string> due = due_models(store->read(), now_ms);
  if (due.empty()) return;
  (void)runner->start(store, std::move(due));
}

asio::awaitable<void> schedule(std::shared_ptr<Runner> runner,
                               std::shared_ptr<config::ConfigStore> store,
                               std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    schedule_pass(runner, store, time::now_epoch_ms());
  }
}

}  // namespace vantrel::performance
