#pragma once
// The expected time to a complete answer, from a model's measurements: the
// one latency rule shared by the balanced choice, the decision service's
// candidate description and the session re-check. Pure.

#include <cstdint>
#include <optional>

#include "router/performance_source.hpp"

namespace vantrel::router {

// The output size assumed for a request: 18% of its input tokens, at least
// 16 and at most 4096.
double output_estimate(std::uint64_t context_tokens);

// First content plus the output at the measured speed when both are known
// (speed above 0), else the measured duration, else first content, else none.
std::optional<double> expected_latency(const PerformanceSummary& summary, double output_tokens);

}  // namespace vantrel::router
