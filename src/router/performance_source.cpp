/*
 * Answers each performance question as unmeasured, with an empty summary and no fastest candidate,
 * so routing falls back on what it knows without measurements.
 */
#include "router/performance_source.hpp"

namespace vantrel::router {

PerformanceSummary PerformanceSource::summary(const config::RoutingConfig&, const config::Model&,
                                              const config::Provider&,
                                              const RoutePreviewInput&) const {
  return {};
}

std::optional<std::string> PerformanceSource::fastest(const config::RoutingConfig&,
                                                      std::span<const Candidate>, std::uint64_t,
                                                      bool) const {
  return std::nullopt;
}

const PerformanceSource& no_measurements() {
  // Built on the first call, thread-safe by the language, and kept until program exit, so the
  // returned reference stays valid.
  static const PerformanceSource source;
  return source;
}

}  // namespace vantrel::router
