#include "proxy/store_writer.hpp"

#include <cstdio>
#include <iterator>

#include "common/time.hpp"
#include "performance/record.hpp"

namespace vantrel::proxy {

template <typename T>
void StoreWriter::enqueue(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
                          std::vector<T>& queue, T item) {
  {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    queue.push_back(std::move(item));
  }
  start_drain(dispatch);
}

void StoreWriter::event(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
                        config::RouteEvent event) {
  enqueue(dispatch, std::move(store), events_, std::move(event));
}

void StoreWriter::sample(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
                         const config::RequestLog& log, bool failed_attempt) {
  auto sample = performance::sample_from_log(log, false, time::now_epoch_ms());
  if (!sample) return;
  enqueue(dispatch, std::move(store), samples_,
          PendingSample{log.performance_model_id, std::move(*sample), failed_attempt});
}

void StoreWriter::row(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
                      config::RequestLog log) {
  enqueue(dispatch, std::move(store), rows_, std::move(log));
}

void StoreWriter::pace(std::chrono::milliseconds gap, Defer defer) {
  std::lock_guard lock(mutex_);
  gap_ = gap;
  defer_ = std::move(defer);
}

bool StoreWriter::claim_drain() {
  std::lock_guard lock(mutex_);
  if (draining_) return false;
  draining_ = true;
  return true;
}

void StoreWriter::start_drain(const Dispatch& dispatch) {
  if (!claim_drain()) return;
  schedule_drain(dispatch);
}

void StoreWriter::schedule_drain(const Dispatch& dispatch) {
  std::chrono::milliseconds wait{0};
  Defer defer;
  {
    std::lock_guard lock(mutex_);
    if (defer_ && gap_.count() > 0 && last_write_ != std::chrono::steady_clock::time_point{}) {
      const auto since = std::chrono::steady_clock::now() - last_write_;
      if (since < gap_) {
        wait = std::chrono::ceil<std::chrono::milliseconds>(gap_ - since);
        defer = defer_;
      }
    }
  }
  auto run = [self = shared_from_this(), dispatch] {
    if (!dispatch) {
      self->drain(dispatch);
      return;
    }
    dispatch([self, dispatch] { self->drain(dispatch); });
  };
  if (defer) {
    defer(wait, std::move(run));
  } else {
    run();
  }
}

void StoreWriter::drain(const Dispatch& dispatch) {
  for (;;) {
    {
      std::lock_guard writing(write_mutex_);
      write_batch();
    }
    std::lock_guard lock(mutex_);
    if (events_.empty() && samples_.empty() && rows_.empty()) {
      draining_ = false;
      return;
    }
    if (defer_ && gap_.count() > 0) break;
  }
  // More arrived during the write: it waits for the gap (the drain stays
  // claimed meanwhile).
  schedule_drain(dispatch);
}

void StoreWriter::flush() {
  std::lock_guard writing(write_mutex_);
  write_batch();
}

bool StoreWriter::write_batch() {
  std::vector<config::RouteEvent> events;
  std::vector<PendingSample> samples;
  std::vector<config::RequestLog> rows;
  std::shared_ptr<config::ConfigStore> store;
  {
    std::lock_guard lock(mutex_);
    if (events_.empty() && samples_.empty() && rows_.empty()) return false;
    events.swap(events_);
    samples.swap(samples_);
    rows.swap(rows_);
    store = store_;
  }
  if (!rows.empty()) {
    if (auto saved = store->save_request_logs(rows); !saved) {
      std::fprintf(stderr, "Could not persist request log: %s\n", saved.error().message().c_str());
    }
  }
  if (events.empty() && samples.empty()) {
    std::lock_guard lock(mutex_);
    last_write_ = std::chrono::steady_clock::now();
    return true;
  }
  // One write leaves the document as one add_event per event and one
  // performance::record per sample would.
  auto written = store->update([&](config::AppConfig& c) {
    c.events.insert(c.events.begin(), std::make_move_iterator(events.rbegin()),
                    std::make_move_iterator(events.rend()));
    if (c.events.size() > config::kMaxEvents) c.events.resize(config::kMaxEvents);
    for (PendingSample& s : samples) performance::apply_sample(c, s.model_id, std::move(s.sample));
  });
  {
    std::lock_guard lock(mutex_);
    last_write_ = std::chrono::steady_clock::now();
  }
  if (written) return true;
  bool finished = false;
  bool failed_attempt = false;
  for (const PendingSample& s : samples) (s.failed_attempt ? failed_attempt : finished) = true;
  const std::string& message = written.error().message();
  if (finished) std::fprintf(stderr, "Could not persist performance sample: %s\n", message.c_str());
  if (failed_attempt) {
    std::fprintf(stderr, "Could not persist failed attempt performance: %s\n", message.c_str());
  }
  return true;
}

}  // namespace vantrel::proxy
