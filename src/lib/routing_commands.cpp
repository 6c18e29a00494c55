// The routing commands: the decision-service check of the settings form and
// the route preview.

#include "lib/command_call.hpp"
#include "performance/router_source.hpp"
#include "router/preview.hpp"
#include "router/qel_settings_check.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;

// Tests the policy and key given in the call, so the form's values can be tried without this
// command saving them first.
asio::awaitable<Result<std::string>> test_qel_settings(Call& call) {
  auto policy = call.required<config::RoutingPolicy>("policy");
  if (!policy) co_return fail(std::move(policy).error());
  auto api_key = call.optional<std::string>("apiKey");
  // This tests whether the argument could be read, not whether a key was given: an absent key
  // passes on as an empty optional.
  if (!api_key) co_return fail(std::move(api_key).error());
  auto chosen = co_await router::test_qel_settings(*call.ctx().state.store, std::move(*policy),
                                                   std::move(*api_key), performance::measured());
  if (!chosen) co_return fail(std::move(chosen).error());
  co_return answer(*chosen);
}

asio::awaitable<Result<std::string>> preview_route(Call& call) {
  auto input = call.required<router::RoutePreviewInput>("input");
  if (!input) co_return fail(std::move(input).error());
  // The preview also receives the blocking pool, unlike the settings check above, and both work
  // with the same measured performance source.
  auto decision = co_await router::preview_route(*call.ctx().state.store, std::move(*input),
                                                 call.ctx().blocking, performance::measured());
  if (!decision) co_return fail(std::move(decision).error());
  co_return answer(*decision);
}

}  // namespace vantrel::lib::detail
