// Stand-ins until the connectors are merged.
#include "agents/restore.hpp"
#include "custom_agents/custom_agents.hpp"
#include "ownership/journal.hpp"

namespace vantrel::agents {
// Answers no for every agent and port without reading a file.
bool owned_by(std::string_view, std::uint16_t, std::span<const config::CustomAgent>) { return false; }
}  // namespace vantrel::agents
namespace vantrel::custom_agents {
// The home directory is not used: "/a/b" comes back unchanged, while an empty or relative path
// gives the error.
Result<std::filesystem::path> resolve(const config::Injection& injection, const std::filesystem::path&) {
  if (!injection.path.starts_with('/')) return fail("Use an absolute configuration path or ~/ path");
  return std::filesystem::path(injection.path);
}
}  // namespace vantrel::custom_agents
