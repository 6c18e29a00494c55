#include "router/performance_source.hpp"

namespace vantrel::router {

PerformanceSummary PerformanceSource::summary(const config::AppConfig&, const config::Model&,
                                              const config::Provider&,
                                              const RoutePreviewInput&) const {
  return {};
}

std::optional<std::string> PerformanceSource::fastest(const config::AppConfig&,
                                                      std::span<const Candidate>, std::uint64_t,
                                                      bool) const {
  return std::nullopt;
}

const PerformanceSource& no_measurements() {
  static const PerformanceSource source;
  return source;
}

}  // namespace vantrel::router
