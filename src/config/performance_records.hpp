#pragma once
// The speed-test settings and the performance samples, stored in the
// configuration document under "performance_settings" and
// "performance_samples". The performance module names them
// `performance::Settings` and `performance::Sample` and owns their meaning.

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.hpp"

namespace vantrel::config {

struct PerformanceSettings {
  std::uint8_t version = 0;  // 0 when read without "version"; the store's open moves it to 1
  bool enabled = true;
  std::uint64_t interval_minutes = 30;

  bool operator==(const PerformanceSettings&) const = default;
};

// One measurement of one model.
struct Sample {
  std::int64_t at = 0;  // epoch milliseconds, UTC
  std::string fingerprint;
  bool success = false;
  std::optional<std::uint64_t> first_content_ms;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> output_tokens;
  std::uint64_t context_tokens = 0;
  bool probe = false;
  bool requires_vision = false;

  bool operator==(const Sample&) const = default;
};

json::ReadResult read_value(const json::Node& node, PerformanceSettings& out);
void write_value(json::Out& out, const PerformanceSettings& value);
json::ReadResult read_value(const json::Node& node, Sample& out);
void write_value(json::Out& out, const Sample& value);

}  // namespace vantrel::config
