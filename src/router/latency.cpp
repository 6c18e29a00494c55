/*
 * Estimates how long a complete answer takes from an assumed output size and whichever
 * measurements a model has.
 */
#include "router/latency.hpp"

#include <algorithm>

namespace vantrel::router {

namespace {
constexpr double kOutputShare = 0.18;
constexpr double kMinOutputTokens = 16;
constexpr double kMaxOutputTokens = 4096;
}  // namespace

// 1000 input tokens give 180, 50 give 16 instead of 9, and 100000 give 4096 instead of 18000.
double output_estimate(std::uint64_t context_tokens) {
  return std::min(std::max(static_cast<double>(context_tokens) * kOutputShare, kMinOutputTokens),
                  kMaxOutputTokens);
}

std::optional<double> expected_latency(const PerformanceSummary& s, double output_tokens) {
  if (s.first_content_ms && s.tokens_per_second && *s.tokens_per_second > 0) {
    // The factor 1000 turns seconds into milliseconds: 400 ms plus 200 tokens at 50 per second
    // gives 4400 ms.
    return *s.first_content_ms + output_tokens / *s.tokens_per_second * 1000;
  }
  if (s.duration_ms) return s.duration_ms;
  return s.first_content_ms;
}

}  // namespace vantrel::router
