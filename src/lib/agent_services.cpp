/*
 * Supplies an `AgentServices` whose callbacks ignore their arguments and succeed at once, without
 * taking a lock.
 */
#include "lib/agent_services.hpp"

namespace vantrel::lib {

AgentServices agent_services_without_agents() {
  return AgentServices{
      .restore_gateway_at = [](std::uint16_t, const std::filesystem::path&) -> Result<void> {
        return {};
      },
      .reconnect_saved_agents = [](const std::shared_ptr<config::ConfigStore>&) -> Result<void> {
        return {};
      },
  };
}

}  // namespace vantrel::lib
