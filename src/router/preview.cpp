#include "router/preview.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "cost/estimate.hpp"
#include "resilience/client.hpp"
#include "router/priced_request.hpp"
#include "router/resolve.hpp"

namespace vantrel::router {

namespace asio = boost::asio;

namespace {

// The request logs of the last day, read on the blocking executor; empty
// when the read or the worker fails, which only leaves the estimate with
// less history.
asio::awaitable<std::vector<config::RequestLog>> recent_cost_logs(const config::ConfigStore& store,
                                                                  asio::any_io_executor blocking) {
  try {
    auto logs = co_await asio::co_spawn(
        blocking,
        [&store]() -> asio::awaitable<Result<std::vector<config::RequestLog>>> {
          co_return store.recent_cost_logs();
        },
        asio::use_awaitable);
    if (logs) co_return std::move(*logs);
  } catch (const std::exception&) {
  }
  co_return std::vector<config::RequestLog>{};
}

}  // namespace

asio::awaitable<Result<RouteDecision>> preview_route(const config::ConfigStore& store,
                                                     RoutePreviewInput input,
                                                     asio::any_io_executor blocking,
                                                     const PerformanceSource& performance,
                                                     QelTimeouts timeouts) {
  config::AppConfig document = store.read();
  document.install_id = "preview:" + document.install_id;
  config::RoutingConfig copy(document);
  std::vector<config::RequestLog> recent_logs;
  if (cost::is_cost_route(copy, as_priced(input))) {
    recent_logs = co_await recent_cost_logs(store, blocking);
    copy.recent_logs = recent_logs;
  }

  // The user's outbound settings apply to the decision service as they do
  // to the gateway: the chosen proxy mode, and no redirect followed while
  // the key is attached.
  auto client = resilience::client(copy.gateway);

  RoutingServices services;
  services.client = client ? &*client : nullptr;
  services.qel_key = store.read_secret(config::kQelAccount);
  services.performance = &performance;
  services.qel_timeouts = timeouts;

  auto decided = co_await decide(copy, input, services);
  if (!decided) co_return fail(std::move(decided.error()));
  co_return std::move(decided->decision);
}

}  // namespace vantrel::router
