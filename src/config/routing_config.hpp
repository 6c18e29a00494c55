#pragma once
// What routing reads of the configuration for one decision: the published
// document, shared and read-only, and beside it the small record a request
// owns: the models it may still use (narrowed as it goes), the policy in
// force, and the inputs of a cost decision.
//
// Building one copies the policy and a list of references to the document's
// models, nothing else: models, routes, providers, gateway settings, samples
// and catalogs are read in the document itself, which must outlive the view
// and every copy of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"

namespace vantrel::config {

struct RoutingConfig {
  // Every model of `whole`, its policy and its cost inputs. Implicit, so
  // that a caller holding a whole document passes it as it is.
  RoutingConfig(const AppConfig& whole)  // NOLINT(google-explicit-constructor)
      : document(whole),
        routes(whole.routes),
        providers(whole.providers),
        gateway(whole.gateway),
        install_id(whole.install_id),
        performance_samples(whole.performance_samples),
        agent_catalogs(whole.agent_catalogs),
        models(whole.models.begin(), whole.models.end()),
        policy(whole.policy),
        requested_output_tokens(whole.requested_output_tokens),
        recent_logs(whole.recent_logs),
        session_model_id(whole.session_model_id) {}

  RoutingConfig(const RoutingConfig&) = default;
  RoutingConfig(RoutingConfig&&) = default;
  RoutingConfig& operator=(const RoutingConfig&) = delete;

  const Provider* find_provider(std::string_view id) const { return document.find_provider(id); }
  const RouteRule* find_route(std::string_view id) const { return document.find_route(id); }
  // Among the models still in `models`.
  const Model* find_model(std::string_view id) const;

  const AppConfig& document;
  const std::vector<RouteRule>& routes;
  const std::vector<Provider>& providers;
  const GatewaySettings& gateway;
  const std::string& install_id;
  const std::map<std::string, std::vector<Sample>>& performance_samples;
  const std::map<std::string, std::vector<CatalogEntry>>& agent_catalogs;

  // The request's own record. `models` refers into the document; narrowing
  // it (erase_if) copies no model.
  std::vector<std::reference_wrapper<const Model>> models;
  RoutingPolicy policy;
  // Inputs of a cost decision, set by requests that route by cost.
  std::optional<std::uint64_t> requested_output_tokens;
  std::span<const RequestLog> recent_logs;  // newest first; owned by the caller
  std::optional<std::string> session_model_id;
};

inline const Model* RoutingConfig::find_model(std::string_view id) const {
  for (const Model& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace vantrel::config
