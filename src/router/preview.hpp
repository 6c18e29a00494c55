#pragma once
// The route preview: which model the gateway would choose for a request with
// the given features, resolved exactly as a gateway attempt resolves it,
// without sending anything upstream and without changing anything the
// gateway uses. It rotates on counters of its own ("preview:" keys), so
// previewing a rotating route never shifts the gateway's next pick.
//
// Runs in the awaiting command's task; the store must outlive the awaited
// call. The recent cost logs are read on `blocking`, an executor for
// blocking work.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/store.hpp"
#include "router/decision.hpp"
#include "router/performance_source.hpp"
#include "router/qel_exchange.hpp"

namespace vantrel::router {

// The decision for `input` on a copy of the stored configuration, or the
// resolution's error. The decision service, when the decision asks it, is
// reached through a client built from the stored gateway settings (their
// proxy mode, no redirects); when those settings cannot make a client, the
// decision falls back to its local choice. Unreadable recent logs or key
// count as none.
boost::asio::awaitable<Result<RouteDecision>> preview_route(
    const config::ConfigStore& store, RoutePreviewInput input,
    boost::asio::any_io_executor blocking, const PerformanceSource& performance = no_measurements(),
    QelTimeouts timeouts = {});

}  // namespace vantrel::router
