#pragma once
// One exchange with the decision service: the body for the request and its
// candidates, one POST with the access key, and the answer read as a choice.
//
// Runs in the awaiting task's coroutine on its executor; holds no lock and
// keeps nothing between exchanges. Every reference argument must outlive the
// awaited call. Dropping the wait abandons the request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "router/candidates.hpp"
#include "router/classify.hpp"
#include "router/performance_source.hpp"
#include "router/qel_answer.hpp"

namespace vantrel::resilience {
class Client;
}  // namespace vantrel::resilience

namespace vantrel::router {

// How long one exchange may take, from sending until the answer has been
// read. Injectable so that tests need not wait for the real limits.
struct QelTimeouts {
  // Under the preferences "speed", "cost" and "quality", which wait longer
  // for a considered answer.
  std::chrono::milliseconds preferred = std::chrono::seconds(8);
  // Under every other preference (balanced), which must stay responsive.
  std::chrono::milliseconds other = std::chrono::seconds(2);
};

// The limit for a stored preference (compared exactly).
std::chrono::milliseconds qel_timeout(std::string_view stored_preference,
                                      const QelTimeouts& timeouts);

using QelOutcome = Result<std::optional<QelChoice>>;

// Builds the body from the policy of `config`, checks the endpoint again
// (the key goes nowhere else), and posts to it through `client` with the
// header "Authorization: Bearer {key}". Fails with the body's error, with
// "call Vantrel" when the endpoint is refused, `client` is null, or no
// answer head arrives in time, with "Vantrel rejected the route request" on
// a 4xx or 5xx status, with "parse Vantrel response" when the body cannot be
// read in time or is no JSON, or with an error of `read_qel_answer`. No
// usable choice is none. The underlying failure is kept as the cause.
boost::asio::awaitable<QelOutcome> ask_qel(
    const resilience::Client* client, const config::RoutingConfig& config,
    const RoutePreviewInput& input, std::span<const Candidate> candidates,
    const Classification& classification, std::string_view key,
    const PerformanceSource& performance, QelTimeouts timeouts = {});

}  // namespace vantrel::router
