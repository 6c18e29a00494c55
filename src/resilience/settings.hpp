#pragma once
// The gateway settings as the resilience module sees them, and their
// validation. `client` (client.hpp) turns them into an outbound HTTP client.
//
// The record itself (fields, defaults, reading and writing) belongs to the
// configuration; here it is only checked and used.

#include "common/error.hpp"
#include "config/gateway_settings.hpp"

namespace vantrel::resilience {

using Settings = config::GatewaySettings;

// Checks the ranges and the proxy choice, in a fixed order, and stops at the
// first failure; the error has one line, the text the user sees.
[[nodiscard]] Result<void> validate(const Settings& settings);

}  // namespace vantrel::resilience
