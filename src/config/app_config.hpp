#pragma once
// The whole persisted configuration: one JSON document, the text of the row
// "config" of the app_meta table. The store is its only reader and writer;
// everything else works on copies.

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"
#include "config/agent_records.hpp"
#include "config/gateway_settings.hpp"
#include "config/performance_records.hpp"
#include "config/provider.hpp"
#include "config/request_log.hpp"
#include "config/route.hpp"
#include "config/route_event.hpp"

namespace vantrel::config {

inline constexpr std::uint16_t kDefaultPort = 9527;
inline constexpr std::uint16_t kDevPort = 9526;
inline constexpr std::size_t kMaxEvents = 250;

// The hosted decision service and its current decision model, the policy's defaults.
inline constexpr std::string_view kDefaultQelEndpoint =
    "https://qel.vantrel.dev/api/alpha/decisions";
inline constexpr std::string_view kDefaultQelModel = "qel-router-1";

// Everything of the document but its route events, which no routing
// decision reads: what a request's copy needs (with 250 events the copy of
// the whole document costs more than the rest of the routing).
struct DocumentBody {
  PerformanceSettings performance_settings{.version = 1, .enabled = true, .interval_minutes = 30};
  std::map<std::string, std::vector<Sample>> performance_samples;
  GatewaySettings gateway;
  std::map<std::string, std::vector<CatalogEntry>> agent_catalogs;
  std::map<std::string, std::string> agent_selections;
  std::map<std::string, bool> agent_auto_connect;
  std::vector<CustomAgent> custom_agents;
  std::vector<RouteRule> routes;
  std::string install_id;
  std::uint16_t port = kDefaultPort;
  std::vector<Provider> providers;
  std::vector<Model> models;
  RoutingPolicy policy;

  // Runtime only: never written or read; set on a copy by requests that
  // route by cost.
  std::optional<std::uint64_t> requested_output_tokens;
  std::vector<RequestLog> recent_logs;  // newest first
  std::optional<std::string> session_model_id;

  const Provider* find_provider(std::string_view id) const;
  const Model* find_model(std::string_view id) const;
  const RouteRule* find_route(std::string_view id) const;

  bool operator==(const DocumentBody&) const = default;
};

struct AppConfig : DocumentBody {
  std::vector<RouteEvent> events;  // newest first

  // A fresh document: a new install id, port 9527, the default policy.
  static AppConfig make_default();
  AppConfig clone() const { return *this; }
  // A copy with no events.
  AppConfig clone_without_events() const {
    AppConfig copy;
    static_cast<DocumentBody&>(copy) = *this;
    return copy;
  }

  bool operator==(const AppConfig&) const = default;
};

RoutingPolicy default_policy();

// The output-token limit an agent's request body asks for: the member
// "max_completion_tokens", else "max_output_tokens", else "max_tokens". The
// first present key decides, and counts only as a non-negative integer.
std::optional<std::uint64_t> requested_output_tokens(const boost::json::object& body);

json::ReadResult read_value(const json::Node& node, AppConfig& out);
void write_value(json::Out& out, const AppConfig& value);

// Reads the stored text; messages end with " at line L column C".
[[nodiscard]] Result<AppConfig> parse_app_config(std::string_view text);
// Compact JSON text of the stored document (runtime-only fields left out).
std::string serialize(const AppConfig& config);

}  // namespace vantrel::config
