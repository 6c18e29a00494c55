// The dashboard, speed-test and request-log commands.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/performance_records.hpp"
#include "lib/command_call.hpp"
#include "lib/request_log_bound.hpp"
#include "lib/request_log_listing.hpp"
#include "lib/snapshot.hpp"
#include "performance/runner.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;

namespace {

// Both bounds are inclusive: 5 and 120 pass, 4 and 121 fail. The error message in
// save_performance_settings spells the numbers out, so it must change with them.
constexpr std::uint64_t kMinInterval = 5;
constexpr std::uint64_t kMaxInterval = 120;

}  // namespace

// Shared with commands that change state and then answer with a snapshot taken after the change.
// The Call is held by reference across the await, so the caller must keep it alive until then.
asio::awaitable<Result<std::string>> answer_snapshot(const Call& call) {
  co_return (co_await snapshot(call.ctx().state, call.ctx().blocking)).body();
}

asio::awaitable<Result<std::string>> get_snapshot(Call& call) {
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> get_model_performance(Call& call) {
  const AppState& state = call.ctx().state;
  // Has no suspension point: the store read and the view both run on the run time's thread.
  co_return answer(state.runner->view(state.store->read()));
}

asio::awaitable<Result<std::string>> start_model_speed_tests(Call& call) {
  auto ids = call.required<std::vector<std::string>>("ids");
  if (!ids) co_return fail(std::move(ids).error());
  const AppState& state = call.ctx().state;
  // start is not awaited, so the null answer means only that it reported no error.
  if (auto started = state.runner->start(state.store, std::move(*ids)); !started) {
    co_return fail(std::move(started).error());
  }
  co_return null_answer();
}

asio::awaitable<Result<std::string>> cancel_model_speed_tests(Call& call) {
  call.ctx().state.runner->cancel();
  co_return null_answer();
}

asio::awaitable<Result<std::string>> save_performance_settings(Call& call) {
  auto settings = call.required<config::PerformanceSettings>("settings");
  if (!settings) co_return fail(std::move(settings).error());
  // Checked before the update, so a refused interval leaves the stored settings as they were.
  if (settings->interval_minutes < kMinInterval || settings->interval_minutes > kMaxInterval) {
    co_return fail("Test interval must be between 5 and 120 minutes");
  }
  // Overwrites whatever version the page sent.
  settings->version = 1;
  auto stored = call.ctx().state.store->update(
      [&](config::AppConfig& config) { config.performance_settings = *settings; });
  if (!stored) co_return fail(std::move(stored).error());
  co_return null_answer();
}

asio::awaitable<Result<std::string>> get_request_logs(Call& call) {
  auto since = call.required<std::string>("since");
  if (!since) co_return fail(std::move(since).error());
  // The bound is worked out before anything is spawned, so an unusable `since` is answered without
  // taking a pool thread.
  auto bound = request_log_bound(*since);
  if (!bound) co_return fail(std::move(bound).error());
  // Reading and writing every row is blocking work; the answer's text is
  // built on the pool too, so the run time's threads only pass it on.
  auto read = [store = call.ctx().state.store, bound = std::move(*bound),
               pool = call.ctx().blocking]() -> asio::awaitable<Result<std::string>> {
    co_return request_log_listing(*store, bound, pool);
  };
  // An exception thrown in the spawned coroutine comes out at the co_await, so the try has to
  // enclose the await itself.
  try {
    // The job runs on the pool's executor, while this coroutine resumes on its own executor, the
    // run time's.
    co_return co_await asio::co_spawn(call.ctx().blocking, std::move(read), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("Reading request logs stopped: {}", e.what()));
  }
}

}  // namespace vantrel::lib::detail
