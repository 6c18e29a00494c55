// The agent commands: their arguments, decoded in the table's order. Until a
// body is in place its command answers that it is not available, after its
// arguments have been checked.

#include "config/agent_records.hpp"
#include "lib/command_call.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;

namespace {

Result<std::string> not_available(const Call& call) {
  return failf("{} is not available in this build", call.name);
}

}  // namespace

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

}  // namespace vantrel::lib::detail
