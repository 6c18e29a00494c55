#include "proxy/memory_trim.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "proxy/connection_limits.hpp"
#include "proxy/workers.hpp"

namespace vantrel::proxy {

namespace {

// Request bodies of coding agents run to hundreds of kilobytes, and each is
// parsed, converted and written again. With the allocator's defaults every
// such buffer is returned to the system when freed and faulted in afresh by
// the next request; on virtual machines the page faults cost more than the
// work. Keep freed memory for reuse instead, until a trim gives it back.
// Buffers of several megabytes (the text, document and converted text of a
// body of that size) are mapped of their own and given back when freed: one
// such request is rare, and what it freed would otherwise stay with the
// thread that freed it, of no use to the next large request on another
// thread, and add to that one's peak.
constexpr int kMappedFrom = 8 * 1024 * 1024;
constexpr int kKeptWhileRunning = 128 * 1024 * 1024;
// The trim threshold while a trim gives arenas' tops back (the allocator's
// default), and the block each worker frees at its top meanwhile: larger
// than the free pieces inside an arena, so that it comes from the top.
constexpr int kKeptWhileTrimming = 128 * 1024;
constexpr std::size_t kTopBlock = 1024 * 1024;

// Top trims under way: the threshold stays low until the last one's blocks
// have been freed.
std::mutex top_trims_mutex;
std::size_t top_trims_pending = 0;  // guarded by top_trims_mutex

void begin_top_trims(std::size_t count) {
  std::lock_guard lock(top_trims_mutex);
  if (top_trims_pending == 0) ::mallopt(M_TRIM_THRESHOLD, kKeptWhileTrimming);
  top_trims_pending += count;
}

// Frees a block at the top of this thread's arena; with the threshold low,
// the free gives the arena's top back to the system.
void trim_this_threads_top() {
  // Volatile: the allocation is not left out as unused.
  void* volatile block = std::malloc(kTopBlock);
  std::free(block);
  std::lock_guard lock(top_trims_mutex);
  if (--top_trims_pending == 0) ::mallopt(M_TRIM_THRESHOLD, kKeptWhileRunning);
}

void give_memory_back() {
  ::malloc_trim(0);
  // Counted before any of them can finish: the threshold stays low until
  // the last.
  begin_top_trims(1 + worker_count());
  on_every_worker([] { trim_this_threads_top(); });
  trim_this_threads_top();
}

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
    give_memory_back();
  });
}

void keep_freed_memory() {
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kKeptWhileRunning);
}

void trim_after_request(std::size_t body_bytes, std::atomic<std::uint64_t>& answered) {
  if (body_bytes >= kTrimAfterBodyBytes) {
    trim_memory_soon();
  } else if (answered.fetch_add(1, std::memory_order_relaxed) % kTrimEvery == 0) {
    trim_memory_periodically();
  }
}

}  // namespace vantrel::proxy
