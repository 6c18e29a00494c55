// The gateway control commands. Each holds the gateway slot across its
// steps and releases it before it builds the snapshot it answers, which
// takes the slot itself.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/command_call.hpp"
#include "lib/safe_quit.hpp"
#include "lib/snapshot.hpp"
#include "proxy/slot.hpp"
#include "resilience/settings.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;

namespace {

// The reconnection of saved agents, on the blocking pool; the caller keeps
// holding the slot.
asio::awaitable<Result<void>> reconnect_agents(const CommandContext& context) {
  // The hook is optional; without one, reconnection counts as done.
  if (!context.agents.reconnect_saved_agents) co_return Result<void>{};
  // The job captures its own copies of the hook and the store handle, so it does not reach back
  // into the context from the other pool.
  auto job = [reconnect = context.agents.reconnect_saved_agents,
              store = context.state.store]() -> asio::awaitable<Result<void>> {
    co_return reconnect(store);
  };
  try {
    // An exception thrown in the job is rethrown at this await, where it becomes an ordinary
    // failure for the command to answer.
    co_return co_await asio::co_spawn(context.blocking, std::move(job), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("Reconnecting agents stopped: {}", e.what()));
  }
}

}  // namespace

asio::awaitable<Result<std::string>> save_gateway_settings(Call& call) {
  auto settings = call.required<config::GatewaySettings>("gateway");
  if (!settings) co_return fail(std::move(settings).error());
  if (auto valid = resilience::validate(*settings); !valid)
    co_return fail(std::move(valid).error());
  {
    // Held from the comparison to the update: `start_proxy` takes the same slot, so it cannot
    // start a gateway between the two.
    proxy::Slot::Lock lock = co_await call.ctx().slot->lock();
    // With a handle in the slot, changing the connection timeout from 10 to 20 is refused, while a
    // change that leaves all three compared fields alone is saved. With no handle, any valid
    // settings are saved.
    const config::GatewaySettings stored = call.ctx().state.store->read().gateway;
    // The running gateway's outbound client was built from these three.
    if (lock.handle() &&
        (settings->proxy_mode != stored.proxy_mode || settings->proxy_url != stored.proxy_url ||
         settings->connect_timeout_seconds != stored.connect_timeout_seconds)) {
      co_return fail("Stop the gateway before changing outbound proxy or connection timeout");
    }
    auto saved = call.ctx().state.store->update(
        [&](config::AppConfig& config) { config.gateway = *settings; });
    if (!saved) co_return fail(std::move(saved).error());
  }
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> reset_gateway_health(Call& call) {
  auto model_id = call.optional<std::string>("modelId");
  if (!model_id) co_return fail(std::move(model_id).error());
  {
    // Without a handle there is no health state to reset, and the command still succeeds with a
    // snapshot.
    proxy::Slot::Lock lock = co_await call.ctx().slot->lock();
    if (lock.handle()) {
      if (*model_id)
        lock.handle()->health.reset_model(**model_id);
      else
        lock.handle()->health.reset();
    }
  }
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> get_gateway_health(Call& call) {
  std::vector<resilience::Status> statuses;
  {
    // The statuses are taken out under the slot, then sorted and written after its release. With
    // no gateway the answer is an empty array.
    proxy::Slot::Lock lock = co_await call.ctx().slot->lock();
    if (lock.handle()) statuses = lock.handle()->health.statuses();
  }
  std::ranges::stable_sort(statuses, {}, &resilience::Status::model_id);
  std::string text;
  json::Out out(text);
  out.begin_array();
  for (const auto& status : statuses) resilience::write_value(out, status);
  out.end_array();
  co_return text;
}

asio::awaitable<Result<std::string>> start_proxy(Call& call) {
  const CommandContext& context = call.ctx();
  {
    proxy::Slot::Lock lock = co_await context.slot->lock();
    // Starting a gateway that already runs only resumes it, so this command also ends a pause.
    if (lock.handle() && lock.handle()->running()) {
      lock.handle()->resume();
    } else {
      // Started into a local first, so a failure leaves the slot's previous handle where it was.
      auto started = proxy::start(*context.io, context.state.store);
      if (!started) co_return fail(std::move(started).error());
      // The old handle is moved out before the new one takes its place, so that it can still be
      // stopped below.
      std::optional<proxy::ProxyHandle> ended = std::move(lock.handle());
      lock.handle() = std::move(*started);
      lock.handle()->resume();
      // A server that ended on its own may still hold route events and
      // samples to write; its stop writes them and returns at once.
      if (ended) co_await std::move(*ended).stop();
      // The new gateway is already in the slot and resumed here, so a failed reconnection is
      // reported without stopping it.
      if (auto reconnected = co_await reconnect_agents(context); !reconnected) {
        co_return fail(reconnected.error().message());
      }
    }
  }
  co_return co_await answer_snapshot(call);
}

// Takes no slot lock of its own; the whole stop is left to `safe_stop`, and its failure is
// answered instead of a snapshot.
asio::awaitable<Result<std::string>> stop_proxy(Call& call) {
  if (auto stopped = co_await safe_stop(call.ctx()); !stopped)
    co_return fail(std::move(stopped).error());
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> pause_proxy(Call& call) {
  {
    proxy::Slot::Lock lock = co_await call.ctx().slot->lock();
    // A handle alone is not enough: one whose server has ended is refused just like an empty slot.
    if (!lock.handle() || !lock.handle()->running())
      co_return fail("Start the local proxy before pausing");
    lock.handle()->pause();
  }
  co_return co_await answer_snapshot(call);
}

}  // namespace vantrel::lib::detail
