#pragma once
// The measurement context of a model: equal for two calls exactly when the
// model's upstream configuration (provider, upstream name, base URL and both
// API types) is unchanged. Request logs and performance samples carry it so
// that measurements taken under an older configuration are not used.

#include <string>
#include <string_view>

#include "config/provider.hpp"

namespace vantrel::cost {

// The compact JSON array of five strings: the model's provider_id and
// model_id, the provider's base_url and api_type, the model's api_type, each
// as stored. Pure; never fails.
std::string fingerprint(const config::Model& model, const config::Provider& provider);

// Appends the same text to `out`, so that a caller comparing many fingerprints
// can reuse one buffer.
void append_fingerprint(std::string& out, const config::Model& model,
                        const config::Provider& provider);

}  // namespace vantrel::cost
