#pragma once
// Stand-ins for the agent restore and reconnection until agent integration
// provides them. Each takes the agent-configuration lock as the real ones
// do first (so a lock that cannot be taken fails the same way), and finds
// nothing to restore or reconnect. Blocking.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "config/store.hpp"
#include "lib/agent_services.hpp"

namespace vantrel::lib {

[[nodiscard]] Result<void> restore_gateway_at_standin(std::uint16_t port,
                                                      const std::filesystem::path& home);
[[nodiscard]] Result<void> reconnect_saved_agents_standin(
    const std::shared_ptr<config::ConfigStore>& store);

// Both of the above.
AgentServices agent_standins();

}  // namespace vantrel::lib
