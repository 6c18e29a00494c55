#pragma once
// The measurement context of a model: samples only count while the model's
// provider, upstream name, base URL and both API types stay what they were.

#include <string>

#include "config/performance_records.hpp"
#include "config/provider.hpp"

namespace vantrel::performance {

using Settings = config::PerformanceSettings;
using Sample = config::Sample;

// Compact JSON array of provider_id, model_id, the provider's base_url and
// api_type, and the model's api_type, all as stored.
std::string fingerprint(const config::Model& model, const config::Provider& provider);

}  // namespace vantrel::performance
