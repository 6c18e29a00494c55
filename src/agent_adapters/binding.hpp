#pragma once
// What an adapter agent's own files say it is bound to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::agent_adapters {

// The model (for Hermes possibly the binding we recorded) that the agent's
// configuration selects through a gateway on 127.0.0.1; none when a file is
// missing, unreadable, not UTF-8, not parseable or not shaped as expected.
// Never fails, never writes.
std::optional<std::string> binding(std::string_view agent, const std::filesystem::path& home);

}  // namespace vantrel::agent_adapters
