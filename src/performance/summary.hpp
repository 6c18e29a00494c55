#pragma once
// Summaries of a model's recent comparable samples, and the fastest measured
// candidate of a request. Pure computations over a configuration copy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/record.hpp"
#include "config/app_config.hpp"
#include "config/routing_config.hpp"

namespace vantrel::performance {

inline constexpr std::int64_t kFreshMs = 1'800'000;  // 30 minutes
inline constexpr std::size_t kWindow = 5;

struct Summary {
  std::optional<double> first_content_ms;
  std::optional<double> duration_ms;
  std::optional<double> tokens_per_second;
  double success_rate = 0;
  std::uint64_t samples = 0;  // size of the window, 0 to 5
  std::optional<std::int64_t> last_test_at;
  bool stale = true;

  bool operator==(const Summary&) const = default;
};

void write_value(json::Out& out, const Summary& value);

std::optional<double> median(std::vector<double> values);

// `context_tokens` picks the live samples of the same context bucket (falling
// back to probes); `requires_vision`, when given, keeps only samples taken
// with the same requirement.
Summary summary_for(const config::RoutingConfig& config, const config::Model& model,
                    const config::Provider& provider, std::optional<std::uint64_t> context_tokens,
                    std::optional<bool> requires_vision, std::int64_t now_ms);

struct Candidate {
  const config::Model* model;
  const config::Provider* provider;
};

// The id of the quickest measured candidate (first content plus expected
// generation time, weighed by success), or none when none is measured well
// enough. Ties go to the earlier candidate.
std::optional<std::string> fastest(const config::RoutingConfig& config,
                                   std::span<const Candidate> candidates,
                                   std::uint64_t context_tokens, bool requires_vision);
std::optional<std::string> fastest(const config::RoutingConfig& config,
                                   std::span<const Candidate> candidates,
                                   std::uint64_t context_tokens, bool requires_vision,
                                   std::int64_t now_ms);

}  // namespace vantrel::performance
