#pragma once
// The checks a provider or a model must pass before it is saved (and before a
// provider is tested or imported). They only read; each failure is one fixed
// sentence that the user interface shows as it is.

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/provider.hpp"

namespace vantrel::config {

// Non-empty id and name (trimmed), an id of ASCII letters, digits, "-" and
// "_", and a base URL that is HTTPS or plain HTTP to the loopback host.
[[nodiscard]] Result<void> validate_provider(const Provider& provider);

// Checks `model` against `config` as it was before the save: required texts,
// an existing provider, no other model of that provider with the same
// (trimmed) upstream id, prices finite and not negative.
[[nodiscard]] Result<void> validate_model(const AppConfig& config, const Model& model);

}  // namespace vantrel::config
