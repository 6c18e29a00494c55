#pragma once
// What every gateway handler receives, and the per-gateway session-route map.
//
// A `ProxyContext` is copied into each request; every member is a shared
// handle, so all copies see the same store, client, session routes and
// circuits. Everything in it is made afresh by each `proxy::start`: a new
// gateway begins with no remembered session routes and no circuits.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/store.hpp"
#include "proxy/store_writer.hpp"
#include "resilience/client.hpp"
#include "resilience/health.hpp"
#include "router/decision.hpp"

namespace vantrel::proxy {

// A routing decision remembered for a session together with the chosen model
// and provider records.
using ResolvedRoute = router::ResolvedRoute;

// The routes remembered per session key. Safe for concurrent use: every
// operation holds the map's mutex for one map operation only, never across
// a routing decision, an upstream call or a wait.
class SessionRoutes {
 public:
  // An insertion that finds this many entries empties the map first.
  static constexpr std::size_t kMaxEntries = 4096;

  std::shared_ptr<const ResolvedRoute> find(const std::string& key) const;
  // Adds or replaces the route of `key`.
  void insert(std::string key, std::shared_ptr<const ResolvedRoute> route);
  void erase(const std::string& key);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const ResolvedRoute>> routes_;
};

// Runs a blocking job (database writes of finished requests) away from the
// Asio workers. Never runs the job inline on the caller's thread.
using BlockingDispatch = std::function<void(std::function<void()>)>;

struct ProxyContext {
  // The application's configuration store; the same object the shell uses.
  std::shared_ptr<config::ConfigStore> store;
  // Built once from the gateway settings when the gateway starts; every
  // upstream call of this gateway uses it (one connection pool).
  resilience::Client client;
  std::shared_ptr<SessionRoutes> session_routes;
  // The circuits of the upstream models; the same table the handle holds.
  resilience::Health health;
  // The gateway's pool for blocking work.
  BlockingDispatch blocking;
  // Runs the CPU-heavy handling of a large upstream answer (its parse,
  // conversion and serialisation) away from the connections' threads, under
  // the admission of large documents. Empty for a request that already runs
  // there, under its own admission: the work then runs inline.
  BlockingDispatch heavy;
  // Writes the route events and performance samples of this gateway's
  // requests through `blocking`.
  std::shared_ptr<StoreWriter> store_writer = std::make_shared<StoreWriter>();
};

}  // namespace vantrel::proxy
