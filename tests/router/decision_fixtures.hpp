#pragma once
// Builders shared by the routing-decision tests: a priced catalogue, a
// scripted performance source, and a client for the loopback decision
// service.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "resilience/client.hpp"
#include "router/fixtures.hpp"
#include "router/performance_source.hpp"

namespace vantrel::router::testing {

// Summaries by model id (unlisted models are unmeasured) and a scripted
// fastest candidate.
class ScriptedPerformance : public PerformanceSource {
 public:
  std::map<std::string, PerformanceSummary> by_model;
  std::optional<std::string> fastest_id;

  PerformanceSummary summary(const config::RoutingConfig&, const config::Model& m,
                             const config::Provider&, const RoutePreviewInput&) const override {
    auto it = by_model.find(m.id);
    return it == by_model.end() ? PerformanceSummary{} : it->second;
  }
  std::optional<std::string> fastest(const config::RoutingConfig&, std::span<const Candidate>,
                                     std::uint64_t, bool) const override {
    return fastest_id;
  }
};

inline config::Model priced(std::string id, config::ModelTier tier, double input = 0,
                            double output = 0, std::string provider_id = "p1") {
  config::Model m = model(std::move(id), std::move(provider_id));
  m.name = "Model " + m.id;
  m.tier = tier;
  m.input_cost_per_million = input;
  m.output_cost_per_million = output;
  return m;
}

// One enabled provider "p1" (named "Provider One") and the given models.
inline config::AppConfig catalogue(std::vector<config::Model> models) {
  config::AppConfig c;
  c.install_id = "install";
  c.providers = {provider("p1")};
  c.providers[0].name = "Provider One";
  c.models = std::move(models);
  c.policy.mode = config::RoutingMode::Auto;
  return c;
}

inline RoutePreviewInput request(std::optional<std::string> requested = std::nullopt,
                                 std::string prompt = "", bool tools = false,
                                 std::uint64_t tokens = 1000) {
  return RoutePreviewInput{std::move(prompt),   "chat/completions", tools, false, tokens,
                           std::move(requested)};
}

// A client that never consults the proxy environment of the machine.
inline resilience::Client direct_client() {
  resilience::ClientOptions options;
  options.proxy.mode = resilience::ProxyMode::direct;
  auto c = resilience::Client::create(std::move(options));
  if (!c) throw std::runtime_error(c.error().message());
  return *c;
}

}  // namespace vantrel::router::testing
