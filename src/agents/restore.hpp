#pragma once
// Stand-in until the connectors are merged.
#include <cstdint>
#include <span>
#include <string_view>

#include "config/agent_records.hpp"

namespace vantrel::agents {
bool owned_by(std::string_view agent, std::uint16_t port, std::span<const config::CustomAgent> custom_agents = {});
}  // namespace vantrel::agents
