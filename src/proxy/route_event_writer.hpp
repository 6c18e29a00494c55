#pragma once
// The route events of a gateway's attempts, written to the configuration
// store off the answer's path and in the order the attempts happened.
//
// Every event is a write of the whole configuration document; under load one
// write per event would keep the store busy with little else. Events that
// arrive while a write runs are therefore written together by the next one,
// newest first as the document keeps them. An event becomes visible to
// readers of the configuration only once its write has succeeded.
//
// Thread-safe: `post` may be called from any thread; the writes run on the
// pool that `dispatch` hands them to, one at a time.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "config/route_event.hpp"
#include "config/store.hpp"

namespace vantrel::proxy {

class RouteEventWriter : public std::enable_shared_from_this<RouteEventWriter> {
 public:
  // Hands a runnable to a pool; the gateway's blocking dispatch.
  using Dispatch = std::function<void(std::function<void()>)>;

  // Queues `event` for `store` (the same store for every call). With an
  // empty `dispatch` the write runs inline, before `post` returns. A failed
  // write loses its events and nothing else: the answers stand.
  void post(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store, config::RouteEvent event);

 private:
  void drain();

  std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<config::ConfigStore> store_;
  std::vector<config::RouteEvent> pending_;  // oldest first
  bool draining_ = false;                    // a drain owns the writes until it finds nothing pending
};

}  // namespace vantrel::proxy
