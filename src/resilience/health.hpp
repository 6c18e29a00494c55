#pragma once
// Per-model circuits of a running gateway, and the leases that attempts
// hold on them.
//
// A model whose attempts keep failing, or that refuses with 401, 402, 403
// or 429, cools down; once the cool-down has passed exactly one request is
// let through as a probe, and its outcome closes or reopens the circuit.
// Every opening and every reset starts a new generation, so outcomes of
// leases taken earlier are ignored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "resilience/settings.hpp"

namespace vantrel::resilience {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct Circuit {
  std::optional<std::chrono::steady_clock::time_point> open_until;  // absent: closed
  std::uint64_t generation = 0;   // +1 at each opening and each reset
  std::uint32_t failures = 0;     // since the last reset or 2xx/3xx outcome; saturates
  std::uint16_t last_status = 0;  // of the last outcome recorded; 0 before any and after a reset
  bool probing = false;           // a probe lease is out
};

// The read-only view of one circuit.
struct Status {
  std::string model_id;
  std::uint32_t failures = 0;
  std::string state;  // "probing", "healthy", "cooldown" or "ready_to_probe"
  std::uint64_t retry_after_seconds = 0;
  std::uint16_t last_status = 0;
  bool operator==(const Status&) const = default;
};
void write_value(json::Out& out, const Status& status);

// Applies one current-generation outcome to `c`: the status table of the
// circuits (401/402/403/429 open at once; 408 and 5xx count and open at the
// threshold or after a probe; 2xx/3xx clear the count; anything else only
// clears a deadline). The cool-down is `retry_after` or the configured one,
// clamped to 1..3600 seconds from `now`.
void record_outcome(Circuit& c, std::uint16_t status, bool probe,
                    std::optional<std::uint64_t> retry_after, const Settings& settings,
                    std::chrono::steady_clock::time_point now);

class Lease;

// A shared handle: copies share one table. Safe for concurrent use; every
// operation holds the table's mutex for one map operation only.
class Health {
 public:
  Health();
  // `clock` stands in for the monotonic clock (tests).
  explicit Health(MonotonicClock clock);

  // A lease when the model may be tried now; a model past its cool-down
  // gives the probe lease, and nothing more until the probe is done.
  std::optional<Lease> acquire(std::string_view model_id) const;
  // Whether `acquire` would give a lease now; changes nothing.
  bool available(std::string_view model_id) const;
  // The models that `available` refuses now (cooling down, or probed), in
  // no particular order: one look at the table for a request's whole list
  // of models.
  std::vector<std::string> unavailable() const;
  void reset() const;
  // Resets the model's circuit if there is one; creates none.
  void reset_model(std::string_view model_id) const;
  // Every circuit, in no particular order.
  std::vector<Status> statuses() const;
  std::optional<Circuit> circuit(std::string_view model_id) const;

 private:
  friend class Lease;
  struct Table;
  std::shared_ptr<Table> table_;
};

// Held by one upstream attempt. Completing it records the outcome; dropping
// an uncompleted probe lease gives the probe slot back. Movable between
// tasks and threads.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // Records the answer's status; `retry_after` in seconds, from the answer's
  // header. Reads `failure_threshold` and `cooldown_seconds`.
  void complete(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                const Settings& settings) &&;

  const std::string& model_id() const { return model_id_; }
  std::uint64_t generation() const { return generation_; }
  bool probe() const { return probe_; }

 private:
  friend class Health;
  Lease(std::string model_id, Health health, std::uint64_t generation, bool probe);
  void release();

  std::string model_id_;
  Health health_;
  std::uint64_t generation_ = 0;
  bool probe_ = false;
  bool completed_ = false;  // also set on a moved-from lease
};

}  // namespace vantrel::resilience
