#pragma once
// The configuration writes that gateway requests cause, made off the
// answers' path: the route event of every answered attempt and the
// performance sample of every finished request and failed attempt.
//
// Each of them changes the configuration document, and each document write
// stores the whole document while the store keeps its readers (every
// request) waiting. One write per event and per sample would keep the store
// busy with little else under load, so what arrives while a write runs is
// written together by the next one: events newest first, as the document
// keeps them, samples in arrival order. A change becomes visible to readers
// of the configuration only once its write has succeeded.
//
// Thread-safe: the posting members may be called from any thread; the writes
// run on the pool that `dispatch` hands them to, one at a time.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/performance_records.hpp"
#include "config/request_log.hpp"
#include "config/route_event.hpp"
#include "config/store.hpp"

namespace vantrel::proxy {

class StoreWriter : public std::enable_shared_from_this<StoreWriter> {
 public:
  // Hands a runnable to a pool; the gateway's blocking dispatch (the same
  // for every call). Empty: the write runs inline, before the posting call
  // returns.
  using Dispatch = std::function<void(std::function<void()>)>;

  // A lost event changes nothing for the request it describes.
  void event(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store, config::RouteEvent event);

  // The performance sample of `log` (nothing for a log without a model or a
  // cancelled one), timed now. `failed_attempt`: the sample of an attempt
  // that a later one replaced, reported as "Could not persist failed attempt
  // performance: {}" when its write fails; otherwise as "Could not persist
  // performance sample: {}".
  void sample(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store, const config::RequestLog& log,
              bool failed_attempt);

 private:
  struct PendingSample {
    std::string model_id;
    config::Sample sample;
    bool failed_attempt = false;
  };

  // Takes the drain when none runs; true when the caller must start it.
  bool claim_drain();
  void start_drain(const Dispatch& dispatch);
  void drain();

  std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<config::ConfigStore> store_;  // the same for every post
  std::vector<config::RouteEvent> events_;      // oldest first
  std::vector<PendingSample> samples_;          // oldest first
  bool draining_ = false;  // a drain owns the writes until it finds nothing pending
};

}  // namespace vantrel::proxy
