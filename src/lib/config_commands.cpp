// The configuration and agent commands: their arguments, decoded in the
// table's order. The bodies come with the provider, model, route, policy and
// agent work; until a body is in place its command answers that it is not
// available, after its arguments have been checked.

#include "config/agent_records.hpp"
#include "config/provider.hpp"
#include "config/route.hpp"
#include "lib/command_call.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;

// Decodes one argument into `var`, or ends the body with its error.
#define VANTREL_ARG(var, expr)                      \
  auto var = (expr);                                \
  if (!var) co_return fail(std::move(var).error())

namespace {

Result<std::string> not_available(const Call& call) {
  return failf("{} is not available in this build", call.name);
}

}  // namespace

asio::awaitable<Result<std::string>> save_provider(Call& call) {
  VANTREL_ARG(provider, call.required<config::Provider>("provider"));
  VANTREL_ARG(api_key, call.optional<std::string>("apiKey"));
  VANTREL_ARG(add_test_model, call.optional<bool>("addTestModel"));
  VANTREL_ARG(original_id, call.optional<std::string>("originalId"));
  VANTREL_ARG(creating, call.optional<bool>("creating"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> import_providers(Call& call) {
  VANTREL_ARG(source, call.required<std::string>("source"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> delete_provider(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> save_model(Call& call) {
  VANTREL_ARG(model, call.required<config::Model>("model"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> save_route(Call& call) {
  VANTREL_ARG(route, call.required<config::RouteRule>("route"));
  VANTREL_ARG(creating, call.required<bool>("creating"));
  VANTREL_ARG(api_key, call.optional<std::string>("apiKey"));
  VANTREL_ARG(original_id, call.optional<std::string>("originalId"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> delete_route(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> delete_model(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> save_policy(Call& call) {
  VANTREL_ARG(policy, call.required<config::RoutingPolicy>("policy"));
  VANTREL_ARG(vantrel_key, call.optional<std::string>("vantrelKey"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> detect_agents(Call& call) { co_return not_available(call); }

asio::awaitable<Result<std::string>> open_agent_config(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  VANTREL_ARG(index, call.required<std::uint64_t>("index"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> launch_agent(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> save_custom_agent(Call& call) {
  VANTREL_ARG(agent, call.required<config::CustomAgent>("agent"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> test_custom_agent(Call& call) {
  VANTREL_ARG(agent, call.required<config::CustomAgent>("agent"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> connect_agent(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  VANTREL_ARG(route_id, call.required<std::string>("routeId"));
  VANTREL_ARG(route_ids, call.optional<std::vector<std::string>>("routeIds"));
  VANTREL_ARG(only_connected, call.optional<bool>("onlyConnected"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> restore_agent(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> test_provider(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  co_return not_available(call);
}

asio::awaitable<Result<std::string>> test_provider_draft(Call& call) {
  VANTREL_ARG(provider, call.required<config::Provider>("provider"));
  VANTREL_ARG(api_key, call.optional<std::string>("apiKey"));
  co_return not_available(call);
}

#undef VANTREL_ARG

}  // namespace vantrel::lib::detail
