#include "proxy/route_event_writer.hpp"

#include <algorithm>
#include <iterator>

namespace vantrel::proxy {

void RouteEventWriter::post(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
                            config::RouteEvent event) {
  {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    pending_.push_back(std::move(event));
    if (draining_) return;
    draining_ = true;
  }
  if (!dispatch) {
    drain();
    return;
  }
  dispatch([self = shared_from_this()] { self->drain(); });
}

void RouteEventWriter::drain() {
  for (;;) {
    std::vector<config::RouteEvent> batch;
    std::shared_ptr<config::ConfigStore> store;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(pending_);
      store = store_;
    }
    // One write puts the batch at the head of the list, newest first, the
    // same list one `add_event` per event would leave.
    (void)store->update([&batch](config::AppConfig& c) {
      c.events.insert(c.events.begin(), std::make_move_iterator(batch.rbegin()),
                      std::make_move_iterator(batch.rend()));
      if (c.events.size() > config::kMaxEvents) c.events.resize(config::kMaxEvents);
    });
  }
}

}  // namespace vantrel::proxy
