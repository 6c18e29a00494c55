#pragma once
// The gateway settings record, stored under the configuration key "gateway".
// Its operations (validation, building the outbound client) live in the
// resilience module, which names this record `resilience::Settings`.

#include <cstdint>
#include <string>

#include "common/record.hpp"

namespace vantrel::config {

struct GatewaySettings {
  std::uint64_t connect_timeout_seconds = 10;
  std::uint64_t response_timeout_seconds = 60;
  std::uint64_t stream_idle_seconds = 120;
  std::uint64_t max_attempts = 4;
  std::uint32_t failure_threshold = 3;
  std::uint64_t cooldown_seconds = 30;
  std::string proxy_mode = "system";
  std::string proxy_url;

  bool operator==(const GatewaySettings&) const = default;
};

// Every key optional; types checked, ranges not (validation does that).
json::ReadResult read_value(const json::Node& node, GatewaySettings& out);
void write_value(json::Out& out, const GatewaySettings& value);

}  // namespace vantrel::config
