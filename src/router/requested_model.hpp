#pragma once
// The forms in which agents name the model they want, reduced to the three
// canonical ones routing works with: "vantrel/auto" (the global policy
// decides), "vantrel/{route id}" and "vantrel/model/{model id}".
//
// Pure function of the configuration; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"

namespace vantrel::router {

// None exactly when no model was requested. A bare upstream name, a
// provider-qualified name ("{provider id}/{model_id}"), a model id, "auto",
// "route/{id}" and "model/{name}" (each with or without "vantrel/") are
// recognised; other "vantrel/..." strings pass through unchecked, so an
// unknown route is reported by route resolution. Fails with "Unknown model:
// ..." or "Ambiguous model: ...", quoting the string as the agent sent it.
[[nodiscard]] Result<std::optional<std::string>> normalize_requested_model(
    const config::AppConfig& config, const std::optional<std::string>& requested);
// The same over a request's view (its models as narrowed so far).
[[nodiscard]] Result<std::optional<std::string>> normalize_requested_model(
    const config::RoutingConfig& config, const std::optional<std::string>& requested);

// How many normalisations this process has made: the gateway makes one per
// request, and tests hold it to that.
std::uint64_t normalizations();

}  // namespace vantrel::router
