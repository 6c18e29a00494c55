#pragma once
// What the start-up, the commands and the safe quit use of agent
// integration. Both calls are blocking and take the agent-configuration
// lock; callers run them on the blocking pool (or, for the watchdog, on its
// one thread).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "config/store.hpp"

namespace vantrel::lib {

struct AgentServices {
  // Puts back every agent configuration that points at the gateway on
  // `port`; success also when nothing needed restoring.
  std::function<Result<void>(std::uint16_t port, const std::filesystem::path& home)>
      restore_gateway_at;
  // Reconnects the agents whose saved selection asks for it.
  std::function<Result<void>(const std::shared_ptr<config::ConfigStore>& store)>
      reconnect_saved_agents;
};

// Until agent integration exists: nothing is ever connected, so there is
// nothing to restore and nothing to reconnect.
AgentServices agent_services_without_agents();

}  // namespace vantrel::lib
