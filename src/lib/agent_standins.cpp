/*
 * Provides agent services that only try the configuration lock under the home directory, passing
 * on its failure and otherwise succeeding.
 */
#include "lib/agent_standins.hpp"

#include "ownership/config_lock.hpp"
#include "platform/paths.hpp"

namespace vantrel::lib {

Result<void> restore_gateway_at_standin(std::uint16_t, const std::filesystem::path& home) {
  VANTREL_TRY(ownership::config_lock(home));
  return {};
}

Result<void> reconnect_saved_agents_standin(const std::shared_ptr<config::ConfigStore>&) {
  const std::filesystem::path home = platform::home_dir();
  // No home is passed in here, so an empty lookup fails before the lock is tried.
  if (home.empty()) return fail("Cannot locate home directory");
  VANTREL_TRY(ownership::config_lock(home));
  return {};
}

AgentServices agent_standins() {
  return AgentServices{.restore_gateway_at = restore_gateway_at_standin,
                       .reconnect_saved_agents = reconnect_saved_agents_standin};
}

}  // namespace vantrel::lib
