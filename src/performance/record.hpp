#pragma once
// Turning finished requests and speed-test probes into stored samples.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "config/request_log.hpp"
#include "config/store.hpp"
#include "performance/fingerprint.hpp"

namespace vantrel::performance {

inline constexpr std::size_t kMaxSamplesPerModel = 30;

// Applies one sample to a document: dropped when its model or provider is
// gone or the fingerprint changed; otherwise lists of deleted models are
// pruned, the sample is appended and the model keeps its 30 newest.
// Returns whether the sample was stored.
bool apply_sample(config::AppConfig& config, std::string_view model_id, Sample sample);

// Stores `sample` for `model_id` in one configuration edit (the document is
// written even when the sample is dropped). Any thread; serialised by the store.
[[nodiscard]] Result<void> record(config::ConfigStore& store, std::string_view model_id,
                                  Sample sample);

// The sample a finished log gives, or none for a log without a performance
// model or one that was cancelled. `now_ms` becomes the sample's time.
std::optional<Sample> sample_from_log(const config::RequestLog& log, bool probe,
                                      std::int64_t now_ms);

// Records the sample of a finished gateway request (`probe` false) or
// speed-test probe (`probe` true).
[[nodiscard]] Result<void> record_log(config::ConfigStore& store, const config::RequestLog& log,
                                      bool probe);

}  // namespace vantrel::performance
