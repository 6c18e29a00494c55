#include "proxy/serial_work.hpp"

#include <cstdio>
#include <exception>

namespace vantrel::proxy {

void SerialWork::post(const Dispatch& dispatch, Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (draining_) return;
    draining_ = true;
  }
  if (!dispatch) {
    drain();
    return;
  }
  dispatch([self = shared_from_this()] { self->drain(); });
}

void SerialWork::drain() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      // A job reports its own failures; only a fault lands here, and the
      // jobs queued after it must still run.
      std::fprintf(stderr, "Background store write failed: %s\n", e.what());
    }
  }
}

}  // namespace vantrel::proxy
