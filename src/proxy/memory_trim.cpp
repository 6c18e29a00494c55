#include "proxy/memory_trim.hpp"

#include <malloc.h>

#include <chrono>

#include "proxy/connection_limits.hpp"
#include "proxy/workers.hpp"

namespace vantrel::proxy {

namespace {

// How long after a large request its freed memory is given back.
constexpr auto kTrimDelay = std::chrono::milliseconds(250);
// The periodic trim: after every so many requests, at most once per
// kTrimInterval.
constexpr std::uint64_t kTrimEvery = 2048;
constexpr auto kTrimInterval = std::chrono::seconds(10);

// `trim_memory_soon`, unless one ran within kTrimInterval.
void trim_memory_periodically() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> last{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep before = last.load(std::memory_order_relaxed);
  if (before != 0 && now - before < Clock::duration(kTrimInterval).count()) return;
  if (!last.compare_exchange_strong(before, now, std::memory_order_relaxed)) return;
  trim_memory_soon();
}

}  // namespace

void trim_memory_soon() {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  on_blocking_pool_after(kTrimDelay, [] {
    pending.store(false);
    ::malloc_trim(0);
  });
}

void trim_after_request(std::size_t body_bytes, std::atomic<std::uint64_t>& answered) {
  if (body_bytes >= kTrimAfterBodyBytes) {
    trim_memory_soon();
  } else if (answered.fetch_add(1, std::memory_order_relaxed) % kTrimEvery == 0) {
    trim_memory_periodically();
  }
}

}  // namespace vantrel::proxy
