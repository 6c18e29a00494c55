#include "proxy/store_writer.hpp"

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <type_traits>

#include "common/time.hpp"
#include "performance/record.hpp"

namespace vantrel::proxy {

namespace {

// The row batches leave the write-ahead log's checkpoints to the writer,
// which runs them beside its writes once the log holds this many frames:
// a checkpoint copies the pages and syncs the file, which on the writing
// thread held every batch up for as long. Below the threshold at which any
// other commit checkpoints (4,096), so that the document's writes rarely
// find the log long enough to checkpoint it themselves.
constexpr std::int64_t kCheckpointFrames = 2048;

}  // namespace

template <typename T>
void StoreWriter::enqueue(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
                          std::vector<T>& queue, T item) {
  std::unique_lock lock(mutex_);
  store_ = std::move(store);
  queue.push_back(std::move(item));
  if constexpr (std::is_same_v<T, config::StoredLog>) {
    ++rows_taken_;
    if (reserved_ > 0) --reserved_;
  } else if constexpr (std::is_same_v<T, config::RouteEvent>) {
    // Only the newest events stay in the document: under load the older
    // ones need not wait in memory for the next write.
    if (queue.size() >= 2 * config::kMaxEvents) {
      queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(config::kMaxEvents));
    }
  }
  if (!draining_) {
    draining_ = true;
    schedule_locked(dispatch, lock);
  } else if (deferred_ && Clock::now() + wait_locked(Clock::now()) < wake_at_) {
    // Waiting for something due later than what just came: wake earlier.
    schedule_locked(dispatch, lock);
  }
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
                      const config::RequestLog& log) {
  enqueue(dispatch, std::move(store), rows_, config::stored_form(log));
}

bool StoreWriter::place_free_locked() const {
  return reservations_.empty() && rows_taken_ + reserved_ < row_places_;
}

bool StoreWriter::reserve_row() {
  std::lock_guard lock(mutex_);
  if (!place_free_locked()) return false;
  ++reserved_;
  return true;
}

void StoreWriter::reserve_row(std::function<void()> reserved) {
  std::unique_lock lock(mutex_);
  if (place_free_locked()) {
    ++reserved_;
    lock.unlock();
    reserved();
    return;
  }
  reservations_.push_back(std::move(reserved));
  // The rows that hold the places are due now: a drain waiting for the
  // rows' gap is brought forward.
  if (draining_ && deferred_ && Clock::now() + wait_locked(Clock::now()) < wake_at_) {
    const Dispatch dispatch = wake_dispatch_;
    schedule_locked(dispatch, lock);
  }
}

bool StoreWriter::rows_press_locked() const {
  return !reservations_.empty() || 2 * rows_.size() >= row_places_;
}

StoreWriter::Served StoreWriter::release_rows(std::size_t rows) {
  Served served;
  std::lock_guard lock(mutex_);
  rows_taken_ -= rows;
  while (!reservations_.empty() && rows_taken_ + reserved_ < row_places_) {
    ++reserved_;
    served.push_back(std::move(reservations_.front()));
    reservations_.pop_front();
  }
  return served;
}

void StoreWriter::on_backlog_written(std::size_t rows, std::function<void()> done) {
  std::lock_guard lock(mutex_);
  backlog_rows_ = rows;
  backlog_written_ = std::move(done);
}

void StoreWriter::pace(Pacing gaps, Defer defer) {
  std::lock_guard lock(mutex_);
  gaps_ = gaps;
  defer_ = std::move(defer);
}

std::chrono::milliseconds StoreWriter::wait_locked(Clock::time_point now) const {
  using std::chrono::milliseconds;
  if (!defer_) return milliseconds(0);
  std::optional<milliseconds> wait;
  auto consider = [&](bool pending, Clock::time_point last, milliseconds gap) {
    if (!pending) return;
    milliseconds left(0);
    if (last != Clock::time_point{} && now - last < gap)
      left = std::chrono::ceil<milliseconds>(gap - (now - last));
    wait = wait ? std::min(*wait, left) : left;
  };
  // Rows that hold half the places, or that a reservation waits for, are
  // due at once.
  consider(!rows_.empty(), last_rows_, rows_press_locked() ? milliseconds(0) : gaps_.rows);
  consider(!events_.empty() || !samples_.empty(), last_document_, gaps_.document);
  return wait.value_or(milliseconds(0));
}

void StoreWriter::schedule_locked(const Dispatch& dispatch, std::unique_lock<std::mutex>& lock) {
  const auto now = Clock::now();
  const std::chrono::milliseconds wait = wait_locked(now);
  if (wait.count() > 0) {
    deferred_ = true;
    wake_at_ = now + wait;
    wake_dispatch_ = dispatch;
    const std::uint64_t token = ++timer_token_;
    Defer defer = defer_;
    lock.unlock();
    defer(wait, [self = shared_from_this(), dispatch, token] { self->wake(dispatch, token); });
    return;
  }
  deferred_ = false;
  lock.unlock();
  run_drain(dispatch);
}

void StoreWriter::wake(const Dispatch& dispatch, std::uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    // A later schedule replaced this one, or the drain already ran.
    if (!deferred_ || token != timer_token_) return;
    deferred_ = false;
  }
  run_drain(dispatch);
}

void StoreWriter::run_drain(const Dispatch& dispatch) {
  if (!dispatch) {
    drain(dispatch);
    return;
  }
  dispatch([self = shared_from_this(), dispatch] { self->drain(dispatch); });
}

void StoreWriter::drain(const Dispatch& dispatch) {
  for (;;) {
    Served served;
    {
      std::lock_guard writing(write_mutex_);
      served = write_batch(false);
    }
    for (auto& reserved : served) reserved();
    checkpoint_soon(dispatch);
    std::unique_lock lock(mutex_);
    if (events_.empty() && samples_.empty() && rows_.empty()) {
      draining_ = false;
      const bool backlog = backlog_written_ && rows_since_idle_ >= backlog_rows_;
      rows_since_idle_ = 0;
      if (backlog) {
        std::function<void()> done = backlog_written_;
        std::shared_ptr<config::ConfigStore> store = store_;
        lock.unlock();
        store->release_memory();
        done();
      }
      return;
    }
    if (wait_locked(Clock::now()).count() > 0) {
      // What waits is not due yet: the drain stays claimed until it is.
      schedule_locked(dispatch, lock);
      return;
    }
  }
}

void StoreWriter::checkpoint_soon(const Dispatch& dispatch) {
  std::shared_ptr<config::ConfigStore> store;
  {
    std::lock_guard lock(mutex_);
    if (checkpointing_ || !store_ || store_->log_frames() < kCheckpointFrames) return;
    checkpointing_ = true;
    store = store_;
  }
  auto checkpoint = [self = shared_from_this(), store] {
    // A failed checkpoint (another one runs) is tried again after the next
    // batch; meanwhile the log only grows, and other commits bound it.
    (void)store->checkpoint_log();
    std::lock_guard lock(self->mutex_);
    self->checkpointing_ = false;
  };
  if (dispatch) {
    dispatch(std::move(checkpoint));
  } else {
    checkpoint();
  }
}

void StoreWriter::flush() {
  Served served;
  {
    std::lock_guard writing(write_mutex_);
    served = write_batch(true);
  }
  for (auto& reserved : served) reserved();
}

StoreWriter::Served StoreWriter::write_batch(bool everything) {
  std::vector<config::RouteEvent> events;
  std::vector<PendingSample> samples;
  std::vector<config::StoredLog> rows;
  std::shared_ptr<config::ConfigStore> store;
  Served served;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto due = [&](Clock::time_point last, std::chrono::milliseconds gap) {
      return everything || !defer_ || last == Clock::time_point{} || now - last >= gap;
    };
    if (rows_press_locked() || due(last_rows_, gaps_.rows)) {
      rows.swap(rows_);
      rows_since_idle_ += rows.size();
    }
    if (due(last_document_, gaps_.document)) {
      events.swap(events_);
      samples.swap(samples_);
    }
    store = store_;
  }
  if (!rows.empty()) {
    if (auto saved = store->save_request_logs(rows); !saved) {
      std::fprintf(stderr, "Could not persist request log: %s\n", saved.error().message().c_str());
    }
    {
      std::lock_guard lock(mutex_);
      last_rows_ = Clock::now();
    }
    served = release_rows(rows.size());
  }
  if (events.empty() && samples.empty()) return served;
  // Only the newest events can stay in the document: under load a batch
  // holds thousands, which need not be moved in and destroyed again.
  if (events.size() > config::kMaxEvents) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(config::kMaxEvents));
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
    last_document_ = Clock::now();
  }
  if (written) return served;
  bool finished = false;
  bool failed_attempt = false;
  for (const PendingSample& s : samples) (s.failed_attempt ? failed_attempt : finished) = true;
  const std::string& message = written.error().message();
  if (finished) std::fprintf(stderr, "Could not persist performance sample: %s\n", message.c_str());
  if (failed_attempt) {
    std::fprintf(stderr, "Could not persist failed attempt performance: %s\n", message.c_str());
  }
  return served;
}

}  // namespace vantrel::proxy
