#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <atomic>

namespace vantrel::platform {

namespace {

// The soft limit the process started with; written once, before it is read.
rlimit started_with{};
std::atomic<bool> raised{false};
std::atomic<bool> tried{false};

}  // namespace

void raise_descriptor_limit() {
  if (tried.exchange(true)) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  started_with = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) raised.store(true);
}

void restore_descriptor_limit(pid_t child) {
  if (!raised.load()) return;
  ::prlimit(child, RLIMIT_NOFILE, &started_with, nullptr);
}

}  // namespace vantrel::platform
