#pragma once
// The judgement of a provider's answer to the connection test: a 2xx status
// is not enough, the body must carry real model output in one of the known
// response shapes. Pure; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::provider_test {

// Fails with "{headline}\n{excerpt}": the headline names the HTTP status
// when it is not 2xx; the excerpt shows the provider's error object (or the
// whole body) with every occurrence of `key` replaced by "[REDACTED]",
// at most 4,000 characters.
[[nodiscard]] Result<void> validate(std::uint16_t status, std::string_view body,
                                    const std::optional<std::string>& key);

// `text` with every occurrence of the trimmed `key`, as written and as it
// appears inside a JSON string, replaced by "[REDACTED]"; unchanged for a
// missing or blank key.
std::string redact_key(std::string text, const std::optional<std::string>& key);

}  // namespace vantrel::provider_test
