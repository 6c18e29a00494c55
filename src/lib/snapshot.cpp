/*
 * Gathers the dashboard's state and writes it as JSON. The coroutine works on one copy of the
 * configuration, overwrites its key flags from the credentials, and adds live state from the
 * gateway slot, agent detection and the recovery notice. The pieces are then moved into the
 * result, whose body() relies on the write_value overloads for field names and order.
 */
#include "lib/snapshot.hpp"

#include <fmt/format.h>

#include "lib/blocking_job.hpp"

namespace vantrel::lib {

boost::asio::awaitable<DashboardSnapshot> snapshot(AppState state,
                                                   boost::asio::any_io_executor blocking) {
  config::AppConfig copy = state.store->read();
  // The stored flags are not authoritative: the credentials table is.
  for (config::Provider& p : copy.providers) {
    // Ollama counts as having a key without a look at the credentials. With no secret stored, an
    // Ollama provider gets true and any other kind gets false.
    p.has_api_key = p.kind == config::ProviderKind::Ollama ||
                    state.store->read_secret(config::provider_account(p.id)).has_value();
  }
  copy.policy.has_vantrel_key = state.store->read_secret(config::kQelAccount).has_value();

  const bool running = co_await state.proxy_slot->running();
  const bool paused = co_await state.proxy_slot->paused();
  std::vector<json::RawJson> agents;
  // A default-constructed executor is empty and tests false, so detection then runs inline.
  if (blocking) {
    // The job borrows `state` and `copy` from this coroutine's frame, which stays alive while the
    // await is pending. Detection needs the whole configuration, so it must run before the moves
    // below empty `copy`.
    auto job = [&detect = state.detect_agents, &copy] { return detect(copy); };
    agents = co_await on_blocking_pool(blocking, std::move(job));
  } else {
    agents = state.detect_agents(copy);
  }
  std::optional<std::string> notice = state.recovery_notice(copy.port);
  std::vector<json::RawJson> health = co_await state.proxy_slot->health();

  DashboardSnapshot s;
  s.recovery_notice = std::move(notice);
  s.gateway = std::move(copy.gateway);
  s.health = std::move(health);
  s.agent_catalogs = std::move(copy.agent_catalogs);
  s.providers = std::move(copy.providers);
  s.models = std::move(copy.models);
  s.routes = std::move(copy.routes);
  s.policy = std::move(copy.policy);
  s.proxy = ProxyStatus{.running = running,
                        .paused = paused,
                        .port = copy.port,
                        .base_url = fmt::format("http://127.0.0.1:{}", copy.port)};
  s.agents = std::move(agents);
  s.events = std::move(copy.events);
  s.install_id = std::move(copy.install_id);
  co_return s;
}

void write_value(json::Out& o, const ProxyStatus& v) {
  o.begin_object();
  json::field(o, "running", v.running);
  json::field(o, "paused", v.paused);
  json::field(o, "port", v.port);
  json::field(o, "base_url", v.base_url);
  o.end_object();
}

// Fields are listed by hand, so a member added to the struct reaches the page only with a line
// here.
void write_value(json::Out& o, const DashboardSnapshot& v) {
  o.begin_object();
  json::field(o, "recovery_notice", v.recovery_notice);
  json::field(o, "gateway", v.gateway);
  json::field(o, "health", v.health);
  json::field(o, "agent_catalogs", v.agent_catalogs);
  json::field(o, "providers", v.providers);
  json::field(o, "models", v.models);
  json::field(o, "routes", v.routes);
  json::field(o, "policy", v.policy);
  json::field(o, "proxy", v.proxy);
  json::field(o, "agents", v.agents);
  json::field(o, "events", v.events);
  json::field(o, "install_id", v.install_id);
  o.end_object();
}

void write_value(json::Out& o, const ImportResult& v) {
  o.begin_object();
  json::field(o, "snapshot", v.snapshot);
  json::field(o, "imported", v.imported);
  json::field(o, "skipped", v.skipped);
  o.end_object();
}

std::string DashboardSnapshot::body() const {
  return json::to_json(*this);
}
std::string ImportResult::body() const {
  return json::to_json(*this);
}

}  // namespace vantrel::lib
