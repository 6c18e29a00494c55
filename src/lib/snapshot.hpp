#pragma once
// The dashboard snapshot: everything the main window shows, rebuilt for each
// answer and never cached. Most commands that change something answer with
// it, or with `ImportResult`, which wraps it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "config/app_config.hpp"
#include "lib/app_state.hpp"

namespace vantrel::lib {

// The local gateway as the window shows it.
struct ProxyStatus {
  bool running = false;
  bool paused = false;  // only while running
  std::uint16_t port = 0;
  std::string base_url;  // "http://127.0.0.1:{port}"

  bool operator==(const ProxyStatus&) const = default;
};

struct DashboardSnapshot {
  std::optional<std::string> recovery_notice;
  config::GatewaySettings gateway;
  std::vector<json::RawJson> health;  // circuit statuses, in the health table's order
  std::map<std::string, std::vector<config::CatalogEntry>> agent_catalogs;
  std::vector<config::Provider> providers;  // has_api_key from the credentials
  std::vector<config::Model> models;
  std::vector<config::RouteRule> routes;
  config::RoutingPolicy policy;  // has_vantrel_key from the credentials
  ProxyStatus proxy;
  std::vector<json::RawJson> agents;
  std::vector<config::RouteEvent> events;  // newest first
  std::string install_id;

  // The command answer: compact JSON, fields in declaration order.
  std::string body() const;
};

// The answer of the provider import.
struct ImportResult {
  DashboardSnapshot snapshot;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;

  std::string body() const;
};

void write_value(json::Out& out, const ProxyStatus& value);
void write_value(json::Out& out, const DashboardSnapshot& value);
void write_value(json::Out& out, const ImportResult& value);

// Builds the snapshot from a copy of the configuration, the credentials, the
// gateway slot (locked three separate times, so each flag is exact when it
// was read), agent detection and the recovery notice. Never fails: a key that
// cannot be read counts as absent. The caller must not hold the gateway slot.
// `state` is taken by value so that it outlives every suspension. With a
// `blocking` executor, agent detection (file reads, executable searches)
// runs there instead of on the calling task's thread.
boost::asio::awaitable<DashboardSnapshot> snapshot(AppState state,
                                                   boost::asio::any_io_executor blocking = {});

}  // namespace vantrel::lib
