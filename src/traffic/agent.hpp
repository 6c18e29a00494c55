#pragma once
// Which agent sent a request: named by the agent itself, by the placeholder
// key the gateway wrote into its configuration, or guessed from its user
// agent. The name only labels the request log; it grants nothing.

#include <string>
#include <string_view>

#include "traffic/headers.hpp"

namespace vantrel::traffic {

inline constexpr std::string_view kPlaceholderKeyPrefix = "vantrel-local-";
inline constexpr std::string_view kUnknownAgent = "Unknown agent";

// The agent id carried by a placeholder key "vantrel-local-{id}" (id: 1 to 80
// ASCII letters, digits, "-" or "_"), or the empty view when `key` is not one.
std::string_view placeholder_agent(std::string_view key);

// The display name of the calling agent: "x-vantrel-agent" (first 80
// characters), else a placeholder key in "authorization" (bearer),
// "x-api-key" or "x-goog-api-key", else a user-agent marker, else
// "Unknown agent". Header values that are not visible text are ignored.
std::string identify_agent(const HeaderMap& headers);

}  // namespace vantrel::traffic
