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
  Lane& lane = std::is_same_v<T, config::StoredLog> ? rows_lane_ : document_lane_;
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
  if (!lane.draining) {
    lane.draining = true;
    schedule_locked(lane, dispatch, lock);
  } else if (lane.deferred && Clock::now() + wait_locked(lane, Clock::now()) < lane.wake_at) {
    // Waiting for something due later than what just came: wake earlier.
    schedule_locked(lane, dispatch, lock);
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
  Lane& lane = rows_lane_;
  if (lane.draining && lane.deferred &&
      Clock::now() + wait_locked(lane, Clock::now()) < lane.wake_at) {
    const Dispatch dispatch = lane.wake_dispatch;
    schedule_locked(lane, dispatch, lock);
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

bool StoreWriter::pending_locked(const Lane& lane) const {
  if (&lane == &rows_lane_) return !rows_.empty();
  return !events_.empty() || !samples_.empty();
}

std::chrono::milliseconds StoreWriter::wait_locked(const Lane& lane, Clock::time_point now) const {
  using std::chrono::milliseconds;
  if (!defer_ || !pending_locked(lane) || lane.last_write == Clock::time_point{}) {
    return milliseconds(0);
  }
  // Rows that hold half the places, or that a reservation waits for, are
  // due at once.
  const milliseconds gap = &lane == &document_lane_ ? gaps_.document
                           : rows_press_locked()    ? milliseconds(0)
                                                    : gaps_.rows;
  if (now - lane.last_write >= gap) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(gap - (now - lane.last_write));
}

bool StoreWriter::due_locked(const Lane& lane, Clock::time_point now) const {
  return wait_locked(lane, now).count() == 0;
}

void StoreWriter::schedule_locked(Lane& lane, const Dispatch& dispatch,
                                  std::unique_lock<std::mutex>& lock) {
  const auto now = Clock::now();
  const std::chrono::milliseconds wait = wait_locked(lane, now);
  if (wait.count() > 0) {
    lane.deferred = true;
    lane.wake_at = now + wait;
    lane.wake_dispatch = dispatch;
    const std::uint64_t token = ++lane.timer_token;
    Defer defer = defer_;
    lock.unlock();
    defer(wait, [self = shared_from_this(), &lane, dispatch, token] {
      self->wake(lane, dispatch, token);
    });
    return;
  }
  lane.deferred = false;
  lock.unlock();
  run_drain(lane, dispatch);
}

void StoreWriter::wake(Lane& lane, const Dispatch& dispatch, std::uint64_t token) {
  {
    std::lock_guard lock(mutex_);
    // A later schedule replaced this one, or the drain already ran.
    if (!lane.deferred || token != lane.timer_token) return;
    lane.deferred = false;
  }
  run_drain(lane, dispatch);
}

void StoreWriter::run_drain(Lane& lane, const Dispatch& dispatch) {
  if (!dispatch) {
    drain(lane, dispatch);
    return;
  }
  dispatch([self = shared_from_this(), &lane, dispatch] { self->drain(lane, dispatch); });
}

void StoreWriter::drain(Lane& lane, const Dispatch& dispatch) {
  for (;;) {
    Served served;
    {
      std::lock_guard writing(lane.writing);
      served = write(lane, false);
    }
    for (auto& reserved : served) reserved();
    checkpoint_soon(dispatch);
    std::unique_lock lock(mutex_);
    if (!pending_locked(lane)) {
      lane.draining = false;
      if (&lane != &rows_lane_) return;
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
    if (!due_locked(lane, Clock::now())) {
      // What waits is not due yet: the drain stays claimed until it is.
      schedule_locked(lane, dispatch, lock);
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
    // write; meanwhile the log only grows, and other commits bound it.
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
    std::lock_guard writing(rows_lane_.writing);
    served = write(rows_lane_, true);
  }
  for (auto& reserved : served) reserved();
  std::lock_guard writing(document_lane_.writing);
  write(document_lane_, true);
}

StoreWriter::Served StoreWriter::write(Lane& lane, bool everything) {
  if (&lane == &rows_lane_) return write_rows(everything);
  write_document(everything);
  return {};
}

StoreWriter::Served StoreWriter::write_rows(bool everything) {
  std::vector<config::StoredLog> rows;
  std::shared_ptr<config::ConfigStore> store;
  {
    std::lock_guard lock(mutex_);
    if (!everything && !due_locked(rows_lane_, Clock::now())) return {};
    rows.swap(rows_);
    rows_since_idle_ += rows.size();
    store = store_;
  }
  if (rows.empty()) return {};
  if (auto saved = store->save_request_logs(rows); !saved) {
    std::fprintf(stderr, "Could not persist request log: %s\n", saved.error().message().c_str());
  }
  {
    std::lock_guard lock(mutex_);
    rows_lane_.last_write = Clock::now();
  }
  return release_rows(rows.size());
}

void StoreWriter::write_document(bool everything) {
  std::vector<config::RouteEvent> events;
  std::vector<PendingSample> samples;
  std::shared_ptr<config::ConfigStore> store;
  {
    std::lock_guard lock(mutex_);
    if (!everything && !due_locked(document_lane_, Clock::now())) return;
    events.swap(events_);
    samples.swap(samples_);
    store = store_;
  }
  if (events.empty() && samples.empty()) return;
  // Only the newest events can stay in the document: under load a batch
  // holds thousands, which need not be moved in and destroyed again.
  if (events.size() > config::kMaxEvents) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(config::kMaxEvents));
  }
  // One write leaves the document as one add_event per event and one
  // performance::record per sample would.
  auto written = store->update_beside_rows([&](config::AppConfig& c) {
    c.events.insert(c.events.begin(), std::make_move_iterator(events.rbegin()),
                    std::make_move_iterator(events.rend()));
    if (c.events.size() > config::kMaxEvents) c.events.resize(config::kMaxEvents);
    for (PendingSample& s : samples) performance::apply_sample(c, s.model_id, std::move(s.sample));
  });
  {
    std::lock_guard lock(mutex_);
    document_lane_.last_write = Clock::now();
  }
  if (written) return;
  bool finished = false;
  bool failed_attempt = false;
  for (const PendingSample& s : samples) (s.failed_attempt ? failed_attempt : finished) = true;
  const std::string& message = written.error().message();
  if (finished) std::fprintf(stderr, "Could not persist performance sample: %s\n", message.c_str());
  if (failed_attempt) {
    std::fprintf(stderr, "Could not persist failed attempt performance: %s\n", message.c_str());
  }
}

}  // namespace vantrel::proxy
