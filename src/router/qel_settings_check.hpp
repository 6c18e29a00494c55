#pragma once
// The check behind the settings form's "test" button: asks the decision
// service once, with a policy that need not be saved yet, to route a fixed
// sample request among the models configured now, and reports the chosen
// model's name. Stores nothing and touches no running gateway.
//
// Runs in the awaiting command's task; several checks may run at once. The
// store must outlive the awaited call.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/store.hpp"
#include "router/performance_source.hpp"
#include "router/qel_exchange.hpp"

namespace vantrel::router {

// The sample request every check routes.
RoutePreviewInput qel_sample_request();

// Asks the service through `client` with the sample request among the
// eligible models of `config` (whose policy is the one under test). Fails
// with "Add an enabled model before testing Qel", an error of `ask_qel`, or
// "Qel did not return a valid candidate ID"; any confidence passes.
boost::asio::awaitable<Result<std::string>> probe_qel(const resilience::Client& client,
                                                      const config::AppConfig& config,
                                                      std::string key,
                                                      const PerformanceSource& performance,
                                                      QelTimeouts timeouts = {});

// The whole check. `api_key`, when not blank, is the key to use (trimmed);
// otherwise the stored one. Fails with "Invalid Qel endpoint" or "Qel
// endpoint must use HTTPS or loopback HTTP without embedded credentials",
// then "Enter a Qel access key", then the error of building the outbound
// client from the stored gateway settings, and for every failure of the
// probe with "Qel test failed: check the endpoint, model ID, credentials and
// returned candidate ID" (the probe's error kept as its cause).
boost::asio::awaitable<Result<std::string>> test_qel_settings(
    const config::ConfigStore& store, config::RoutingPolicy policy,
    std::optional<std::string> api_key, const PerformanceSource& performance = no_measurements(),
    QelTimeouts timeouts = {});

}  // namespace vantrel::router
