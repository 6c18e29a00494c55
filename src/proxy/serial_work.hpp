#pragma once
// Background jobs that must run in the order they were posted, one at a
// time, on a pool that may run other work in parallel: the gateway's route
// events and failed-attempt samples, which are configuration writes that
// must not delay an agent's answer, yet must land in the order the attempts
// happened.
//
// Thread-safe: `post` may be called from any thread. A job runs on a pool
// thread, never on the caller's, unless no dispatch is given.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vantrel::proxy {

class SerialWork : public std::enable_shared_from_this<SerialWork> {
 public:
  using Job = std::function<void()>;
  // Hands a runnable to a pool; the gateway's blocking dispatch.
  using Dispatch = std::function<void(std::function<void()>)>;

  // Queues `job` after every job posted before it. While jobs are queued one
  // drain runs through `dispatch`; with an empty `dispatch` the jobs run
  // inline, before `post` returns.
  void post(const Dispatch& dispatch, Job job);

 private:
  void drain();

  std::mutex mutex_;
  std::deque<Job> jobs_;  // guarded by mutex_
  bool draining_ = false; // guarded by mutex_: a drain owns the queue's head
};

}  // namespace vantrel::proxy
