#pragma once
// The seam through which routing reads measured model performance. The
// performance subsystem plugs its summaries in by deriving from
// `PerformanceSource`; until then, and in tests that need no measurements,
// `no_measurements()` answers as a model that was never measured.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config/app_config.hpp"
#include "config/routing_config.hpp"
#include "router/candidates.hpp"
#include "router/input/route_preview_input.hpp"

namespace vantrel::router {

// The measured performance of one model for one kind of request.
struct PerformanceSummary {
  std::optional<double> first_content_ms;   // median, milliseconds
  std::optional<double> duration_ms;        // median upstream duration, milliseconds
  std::optional<double> tokens_per_second;  // median output speed
  double success_rate = 0;                  // 0 to 1; 0 without samples
  std::uint64_t samples = 0;                // measurements behind the summary
};

// Implementations are shared by concurrent requests: their const members
// must be safe to call from any thread, and may read the clock.
class PerformanceSource {
 public:
  virtual ~PerformanceSource() = default;

  // The model's recent comparable measurements for a request of this context
  // size and vision flag, at the current time. Never fails; the default has
  // no measurements (0 samples, success rate 0).
  virtual PerformanceSummary summary(const config::RoutingConfig& config,
                                     const config::Model& model, const config::Provider& provider,
                                     const RoutePreviewInput& input) const;

  // The id of the candidate judged fastest from fresh comparable
  // measurements, or none; the default knows of none.
  virtual std::optional<std::string> fastest(const config::RoutingConfig& config,
                                             std::span<const Candidate> candidates,
                                             std::uint64_t context_tokens,
                                             bool requires_vision) const;
};

// A process-wide source without measurements.
const PerformanceSource& no_measurements();

}  // namespace vantrel::router
