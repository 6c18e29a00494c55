#pragma once
// Re-applying every saved agent connection after the gateway has started,
// so that agents' files follow the routes and models changed meanwhile.
#include "common/error.hpp"
#include "config/store.hpp"

namespace vantrel::agents {

// Under the agent-configuration lock (taken here): repairs stale model
// selections, then reconnects every saved selection not disconnected by the
// user, with its catalog built anew, and saves each new catalog. One agent's
// failure does not stop the others; the error then reads
// "Could not reconnect agents:\n{agent}: {message}..." in agent order.
// Blocks the calling thread.
[[nodiscard]] Result<void> reconnect_saved_agents(config::ConfigStore& store);

}  // namespace vantrel::agents
