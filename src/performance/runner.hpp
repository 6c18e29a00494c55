#pragma once
// The speed-test runner: measures selected models on demand and for the
// schedule.
//
// One run at a time. A run tests every requested model at once; each model
// gets three probes, one after another. Each probe is a small streamed
// completion sent straight to the provider, observed by a traffic capture as
// a gateway request would be, and its finished log becomes a probe sample of
// the model. A run can be cancelled; the job keeps the counters of the last
// run for the user interface until the next start.
//
// There is one runner per application, shared by the commands, the schedule
// and its own run task. Every member may be called from any thread.
//
// The run task runs on the executor given at creation (the application's
// io_context), on a strand of its own. A probe never blocks a worker on the
// network; it does read the key and record its sample with the store inline,
// as every configuration write does.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/store.hpp"
#include "performance/job.hpp"

namespace vantrel::performance {

inline constexpr std::string_view kInvalidSelection =
    "Select enabled models with enabled providers";
inline constexpr std::string_view kAlreadyRunning = "A speed test is already running";
inline constexpr std::string_view kSomeTestsFailed =
    "Some speed tests failed. Check model availability and credentials.";

inline constexpr std::uint64_t kProbesPerModel = 3;

// Bounds of one probe; tests shorten them.
struct ProbeLimits {
  // Covers the whole probe request: client, key, connect, head and body.
  std::chrono::milliseconds time_limit{20'000};
  // Response body bytes; one more fails the probe.
  std::size_t max_bytes = 1'048'576;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // The runner whose runs are spawned on `executor`. Precondition: the
  // executor's context outlives every run (the application's io_context).
  static std::shared_ptr<Runner> create(boost::asio::any_io_executor executor,
                                        ProbeLimits limits = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a run over `model_ids` (sorted, duplicates dropped) and returns
  // without waiting for it. Fails with "Select enabled models with enabled
  // providers" when the list is empty or names anything but an enabled model
  // of an enabled provider, else with "A speed test is already running";
  // either way nothing changes.
  [[nodiscard]] Result<void> start(std::shared_ptr<config::ConfigStore> store,
                                   std::vector<std::string> model_ids);

  // Asks the current run to stop: probes in flight are abandoned without a
  // sample. A cancel while no run is active does not reach the next run.
  // Never fails.
  void cancel();

  // The stored settings, one summary per model that has a provider, and a
  // copy of the job.
  View view(const config::AppConfig& config) const;

  Job job() const;

 private:
  struct CancelSignal;
  friend struct Run;

  Runner(boost::asio::any_io_executor executor, ProbeLimits limits);

  boost::asio::any_io_executor executor_;
  const ProbeLimits limits_;
  // Wakes the run task's wait; keeps one pending signal while nobody waits.
  std::unique_ptr<CancelSignal> cancel_signal_;
  mutable std::mutex job_mutex_;
  Job job_;  // guarded by job_mutex_
  // Taken by an atomic swap at start; cleared by the run task under job_mutex_.
  std::atomic<bool> running_{false};
  // Set by `cancel`, cleared by the next start; read without a lock before each probe.
  std::atomic<bool> cancelled_{false};
};

}  // namespace vantrel::performance
