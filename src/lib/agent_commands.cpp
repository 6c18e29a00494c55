// The agent commands of the agents view: connecting and restoring one agent,
// detection, launching an agent in a terminal and opening its files.
//
// Lock order: the gateway slot (awaited, never blocking a thread), then the
// agent-configuration lock, then the store's write lock. Everything that
// waits for the agent-configuration lock, reads or writes agent files,
// detects, launches or opens runs on the blocking pool. A job that takes the
// agent-configuration lock releases it before it ends and never waits for
// another pool job meanwhile, so lock waiters filling the pool cannot stall
// its holder.

#include <algorithm>

#include "agents/connect.hpp"
#include "agents/detect.hpp"
#include "agents/launch.hpp"
#include "agents/restore.hpp"
#include "custom_agents/custom_agents.hpp"
#include "lib/agent_connection.hpp"
#include "lib/blocking_job.hpp"
#include "lib/command_call.hpp"
#include "lib/snapshot.hpp"
#include "ownership/config_lock.hpp"
#include "ownership/journal.hpp"
#include "platform/paths.hpp"
#include "proxy/slot.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDisconnected = "Agent disconnected; configuration update skipped.";

const config::CustomAgent* find_custom(const config::AppConfig& config, std::string_view id) {
  auto it = std::ranges::find_if(config.custom_agents,
                                 [&](const config::CustomAgent& a) { return a.id == id; });
  return it == config.custom_agents.end() ? nullptr : &*it;
}

// What a connection job leaves to its command.
struct Connected {
  Result<void> result;
  // A handle whose server had ended, replaced by a new gateway: stopped by
  // the command (its last events are written then).
  std::optional<proxy::ProxyHandle> ended;
};

struct ConnectRequest {
  std::string id;
  std::string binding;
  bool only_connected = false;
  config::AppConfig copy;  // read before the checks
  std::vector<config::CatalogEntry> catalog;
};

// The part of a connection done under the agent-configuration lock. The
// caller holds the gateway slot, whose handle is `handle`. Blocking.
Connected connect_locked(const CommandContext& context, const ConnectRequest& request,
                         std::optional<proxy::ProxyHandle>& handle) {
  Connected out;
  config::ConfigStore& store = *context.state.store;
  auto lock = ownership::config_lock(platform::home_dir());
  if (!lock) return {fail(std::move(lock).error())};

  if (request.only_connected) {
    // A refresh of an agent that is still connected; the gateway plays no part.
    const config::AppConfig fresh = store.read();
    if (auto flag = fresh.agent_auto_connect.find(request.id);
        flag != fresh.agent_auto_connect.end() && !flag->second) {
      return {fail(kDisconnected)};
    }
    const auto statuses = agents::detected_agents_with_selection(fresh);
    const bool connected = std::ranges::any_of(
        statuses, [&](const agents::AgentStatus& s) { return s.id == request.id && s.connected; });
    if (!connected) return {fail(kDisconnected)};
  } else if (!handle || !handle->running()) {
    auto started = proxy::start(*context.io, context.state.store);
    if (!started) return {fail(std::move(started).error())};
    out.ended = std::move(handle);
    handle = std::move(*started);
  }

  if (auto injected = agents::inject_agent(request.copy.custom_agents, request.id,
                                           request.copy.port, request.binding, request.catalog);
      !injected) {
    out.result = fail(std::move(injected).error());
    return out;
  }
  auto recorded = store.update([&](config::AppConfig& config) {
    config.agent_selections[request.id] = request.binding;
    config.agent_catalogs[request.id] = request.catalog;
    config.agent_auto_connect[request.id] = true;
  });
  if (!recorded) out.result = fail(std::move(recorded).error());
  return out;
}

// The restore of one agent under the agent-configuration lock; the caller
// holds the gateway slot. Blocking.
Result<void> restore_locked(config::ConfigStore& store, const std::string& id) {
  const fs::path home = platform::home_dir();
  const ownership::ConfigLock lock = VANTREL_TRY(ownership::config_lock(home));
  const config::AppConfig copy = store.read();
  const std::uint16_t port = copy.port;

  const config::CustomAgent* custom = find_custom(copy, id);
  const config::Injection* injection = custom && custom->injection ? &*custom->injection : nullptr;
  bool owned = false;
  if (injection) {
    auto file = custom_agents::resolve(*injection, home);
    owned = file && ownership::owns(*file, port);
  } else {
    owned = agents::owned_by(id, port);
  }
  if (!owned) return fail("This agent is not connected to this gateway instance");

  // The binding in use becomes the saved selection, so that the agents
  // view keeps showing it once the files no longer name it.
  const auto statuses = agents::detected_agents_with_selection(copy);
  auto status =
      std::ranges::find_if(statuses, [&](const agents::AgentStatus& s) { return s.id == id; });
  if (status != statuses.end() && status->route_id) {
    VANTREL_TRY_VOID(store.update(
        [&](config::AppConfig& config) { config.agent_selections[id] = *status->route_id; }));
  }
  if (injection)
    VANTREL_TRY_VOID(custom_agents::restore(*injection, home, port));
  else
    VANTREL_TRY_VOID(agents::restore_for_gateway(id, port));
  return store.update([&](config::AppConfig& config) { config.agent_auto_connect[id] = false; });
}

}  // namespace

asio::awaitable<Result<std::string>> connect_agent(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  VANTREL_ARG(route_id, call.required<std::string>("routeId"));
  VANTREL_ARG(route_ids, call.optional<std::vector<std::string>>("routeIds"));
  VANTREL_ARG(only_connected, call.optional<bool>("onlyConnected"));
  const CommandContext& context = call.ctx();

  // Checked on a copy, before any lock.
  ConnectRequest request{.id = std::move(*id),
                         .binding = std::move(*route_id),
                         .only_connected = only_connected->value_or(false),
                         .copy = context.state.store->read()};
  auto checked = check_connection(request.copy, request.binding, *route_ids);
  if (!checked) co_return fail(std::move(checked).error());
  request.catalog = std::move(checked->catalog);

  {
    proxy::Slot::Lock slot = co_await context.slot->lock();
    std::optional<proxy::ProxyHandle>& handle = slot.handle();
    auto job = [&context, &request, &handle] { return connect_locked(context, request, handle); };
    Connected connected = co_await on_blocking_pool(context.blocking, std::move(job));
    if (connected.ended) co_await std::move(*connected.ended).stop();
    if (!connected.result) co_return fail(std::move(connected.result).error());
  }
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> restore_agent(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  const CommandContext& context = call.ctx();
  {
    proxy::Slot::Lock slot = co_await context.slot->lock();
    auto job = [store = context.state.store, id = *id] { return restore_locked(*store, id); };
    Result<void> restored = co_await on_blocking_pool(context.blocking, std::move(job));
    if (!restored) co_return fail(std::move(restored).error());
  }
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> detect_agents(Call& call) {
  auto job = [copy = call.ctx().state.store->read()] {
    return agents::detected_agents_with_selection(copy);
  };
  const auto statuses = co_await on_blocking_pool(call.ctx().blocking, std::move(job));
  co_return answer(statuses);
}

asio::awaitable<Result<std::string>> launch_agent(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  auto job = [custom = call.ctx().state.store->read().custom_agents, id = std::move(*id)] {
    return agents::launch(id, custom);
  };
  Result<void> launched = co_await on_blocking_pool(call.ctx().blocking, std::move(job));
  if (!launched) co_return fail(std::move(launched).error());
  co_return null_answer();
}

asio::awaitable<Result<std::string>> open_agent_config(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  VANTREL_ARG(index, call.required<std::uint64_t>("index"));
  auto job = [store = call.ctx().state.store, id = std::move(*id),
              index = *index]() -> Result<void> {
    const fs::path file =
        VANTREL_TRY(agents::configuration_file(id, index, store->read().custom_agents));
    return agents::open_config_file(file);
  };
  Result<void> opened = co_await on_blocking_pool(call.ctx().blocking, std::move(job));
  if (!opened) co_return fail(std::move(opened).error());
  co_return null_answer();
}

}  // namespace vantrel::lib::detail
