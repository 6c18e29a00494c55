#pragma once
// Stand-in until the custom agents are merged.
#include <filesystem>

#include "common/error.hpp"
#include "config/agent_records.hpp"

namespace vantrel::custom_agents {
[[nodiscard]] Result<std::filesystem::path> resolve(const config::Injection& injection, const std::filesystem::path& home);
}  // namespace vantrel::custom_agents
