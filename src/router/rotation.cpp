#include "router/rotation.hpp"

#include <mutex>
#include <numeric>
#include <unordered_map>

namespace vantrel::router {

namespace {

struct Counters {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> by_key;  // guarded by mutex
};

// Created on first use and deliberately never destroyed, so that a decision
// running while the process exits still finds it.
Counters& counters() {
  static Counters* instance = new Counters();
  return *instance;
}

}  // namespace

std::size_t rotation_pick(const std::string& key, std::span<const std::uint64_t> weights) {
  const std::uint64_t total = std::accumulate(weights.begin(), weights.end(), std::uint64_t{0});
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  std::uint64_t& counter = c.by_key[key];
  std::uint64_t slot = total == 0 ? 0 : counter % total;
  std::size_t index = 0;
  while (index + 1 < weights.size() && slot >= weights[index]) {
    slot -= weights[index];
    ++index;
  }
  ++counter;
  return index;
}

}  // namespace vantrel::router
