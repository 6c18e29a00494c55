#include "proxy/connection_limits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace vantrel::proxy {

namespace {

// Descriptors kept for everything but agent connections and their upstream
// transfers: the database, the listener, the outbound client's own, pipes.
constexpr std::size_t kReservedDescriptors = 64;
// Never fewer than this, however low the limit.
constexpr std::size_t kLeastConnections = 16;

}  // namespace

std::size_t connection_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxAgentConnections;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t usable =
      descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  return std::clamp(usable / 2, kLeastConnections, kMaxAgentConnections);
}

}  // namespace vantrel::proxy
