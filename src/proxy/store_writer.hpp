#pragma once
// The database writes that gateway requests cause, made off the answers'
// path: the route event of every answered attempt, the performance sample
// of every finished request and failed attempt, and the request-log row of
// every request.
//
// Rows that wait together are inserted in one transaction: a commit costs
// about as much for one row as for fifty, and one commit per request kept
// the database (and, through its file locks and system calls, every other
// thread) busy enough to slow the requests themselves.
//
// Each of them changes the configuration document, and each document write
// serialises and stores the whole document (some hundred kilobytes with its
// 250 events). One write per event and per sample would keep a core busy
// under load and slow every request with it, so what arrives while a write
// runs, or within the pacing gap after the last write, is written together
// by the next one: events newest first, as the document keeps them, samples
// in arrival order. A change becomes visible to readers of the
// configuration only once its write has succeeded; `flush` writes whatever
// is still waiting (a gateway's stop).
//
// The rows are bounded: a row takes one of a fixed number of places from
// the moment it is reserved (or posted) until its batch has been committed.
// A request reserves its row's place before it ends; when every place is
// taken it waits for one, so a burst that outruns the database slows the
// requests instead of piling rows up in memory, and a crash loses at most
// the rows of those places. A row is never refused: one posted without a
// reservation (a request dropped before its end) goes in all the same.
//
// Thread-safe: the posting members may be called from any thread; the writes
// run on the pool that `dispatch` hands them to, one row batch at a time and
// one document write at a time, the two beside each other.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/performance_records.hpp"
#include "config/request_log.hpp"
#include "config/route_event.hpp"
#include "config/store.hpp"

namespace vantrel::proxy {

class StoreWriter : public std::enable_shared_from_this<StoreWriter> {
 public:
  // The places for rows of the gateway's writer: some 15 ms of requests at
  // 35,000 a second, half a megabyte of rows, and the most rows of answered
  // requests that a crash can lose.
  static constexpr std::size_t kRowPlaces = 512;

  explicit StoreWriter(std::size_t row_places = kRowPlaces) : row_places_(row_places) {}

  // Hands a runnable to a pool; the gateway's blocking dispatch (the same
  // for every call). Empty: the write runs inline, before the posting call
  // returns.
  using Dispatch = std::function<void(std::function<void()>)>;
  // Runs a job once `delay` has passed, on any thread (the gateway: a timer
  // of its run time). Jobs still waiting when the run time stops may never
  // run; `flush` covers them.
  using Defer = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;

  // The least time between two inserts of rows, and between two writes of
  // the document (events and samples).
  struct Pacing {
    std::chrono::milliseconds rows{0};
    std::chrono::milliseconds document{0};
  };
  // Without pacing every write starts as soon as the previous one is done.
  // With it, rows are inserted no earlier than `gaps.rows` after the last
  // insert and the document written no earlier than `gaps.document` after
  // its last write; what arrives meanwhile waits for it.
  void pace(Pacing gaps, Defer defer);

  // Writes what is waiting now, on the caller's thread (blocking), after
  // any write already under way.
  void flush();

  // A lost event changes nothing for the request it describes.
  void event(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
             config::RouteEvent event);

  // The performance sample of `log` (nothing for a log without a model or a
  // cancelled one), timed now. `failed_attempt`: the sample of an attempt
  // that a later one replaced, reported as "Could not persist failed attempt
  // performance: {}" when its write fails; otherwise as "Could not persist
  // performance sample: {}".
  void sample(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
              const config::RequestLog& log, bool failed_attempt);

  // Reserves a place for a row about to be posted, when one is free and no
  // earlier reservation waits: true when reserved.
  [[nodiscard]] bool reserve_row();
  // Reserves a place and then runs `reserved`: at once on this thread when
  // one is free, else on the writing thread once a batch has freed one
  // (reservations are served in their order). The caller posts its row
  // after `reserved` has run.
  void reserve_row(std::function<void()> reserved);

  // The request's row, turned into its stored form on the caller's thread;
  // a failed insert is reported as "Could not persist request log: {}".
  // Takes a reserved place when one is held, else one more.
  void row(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
           const config::RequestLog& log);

  // Runs `done` on the writing thread each time the writes catch up after
  // a backlog of at least `rows` rows: a burst of requests leaves their
  // memory freed all at once, which the gateway then gives back. The
  // database connections' page caches are emptied first.
  void on_backlog_written(std::size_t rows, std::function<void()> done);

 private:
  struct PendingSample {
    std::string model_id;
    config::Sample sample;
    bool failed_attempt = false;
  };

  using Clock = std::chrono::steady_clock;

  // Rows and the document are written apart, each by a drain of its own:
  // a document write (a copy of the whole document, serialised) would
  // otherwise hold every row up for as long, while requests wait for their
  // rows' places.
  struct Lane {
    // Held across each write, so that the writes of the lane reach the
    // database in the order they were taken.
    std::mutex writing;
    // The rest is guarded by mutex_.
    bool draining = false;  // a drain owns the lane's writes until it finds nothing pending
    bool deferred = false;  // the drain waits for its timer
    Clock::time_point wake_at{};
    Dispatch wake_dispatch;          // what the timer's drain runs through
    std::uint64_t timer_token = 0;   // the schedule whose timer counts
    Clock::time_point last_write{};  // when the last write ended
  };

  // Adds `item` to `queue` (a member guarded by mutex_) and starts its
  // lane's drain.
  template <typename T>
  void enqueue(const Dispatch& dispatch, std::shared_ptr<config::ConfigStore> store,
               std::vector<T>& queue, T item);
  // Whether something waits for `lane`'s next write. Precondition: mutex_
  // is held.
  bool pending_locked(const Lane& lane) const;
  // Starts the lane's drain now, or arms its timer for when what waits is
  // due. Precondition: `lock` holds mutex_ and the drain is claimed; it is
  // released.
  void schedule_locked(Lane& lane, const Dispatch& dispatch, std::unique_lock<std::mutex>& lock);
  // The timer of the lane's schedule `token` fired.
  void wake(Lane& lane, const Dispatch& dispatch, std::uint64_t token);
  void run_drain(Lane& lane, const Dispatch& dispatch);
  void drain(Lane& lane, const Dispatch& dispatch);
  // Starts a checkpoint of the database's write-ahead log through
  // `dispatch` once the writes have grown it, unless one runs.
  void checkpoint_soon(const Dispatch& dispatch);
  // Reservations given a place, to run once no lock of the writer is held.
  using Served = std::vector<std::function<void()>>;
  // Takes what waits for the lane and is due (everything with
  // `everything`) and writes it. Precondition: the lane's `writing` is held.
  Served write(Lane& lane, bool everything);
  Served write_rows(bool everything);
  void write_document(bool everything);
  // `rows` rows have been written (or failed): their places go to the
  // reservations that wait, in order.
  Served release_rows(std::size_t rows);
  // Whether a place is free for a new reservation. Precondition: mutex_ is held.
  bool place_free_locked() const;
  // Whether the rows waiting are due whatever their gap: they hold half
  // the places, or a reservation waits. Precondition: mutex_ is held.
  bool rows_press_locked() const;
  // Whether what waits for `lane` may be written now. Precondition: mutex_
  // is held.
  bool due_locked(const Lane& lane, Clock::time_point now) const;
  // How long until what waits for `lane` is due; zero when it is due now or
  // nothing waits. Precondition: mutex_ is held.
  std::chrono::milliseconds wait_locked(const Lane& lane, Clock::time_point now) const;

  Lane rows_lane_;
  Lane document_lane_;
  std::mutex mutex_;
  // Guarded by mutex_.
  Pacing gaps_;
  Defer defer_;
  std::size_t backlog_rows_ = 0;
  std::function<void()> backlog_written_;
  std::size_t rows_since_idle_ = 0;             // rows written since the rows last ran out
  std::shared_ptr<config::ConfigStore> store_;  // the same for every post
  std::vector<config::RouteEvent> events_;      // oldest first
  std::vector<PendingSample> samples_;          // oldest first
  std::vector<config::StoredLog> rows_;         // oldest first
  const std::size_t row_places_;
  std::size_t rows_taken_ = 0;  // rows waiting in rows_ or in the batch being written
  std::size_t reserved_ = 0;    // places reserved for rows not yet posted
  std::deque<std::function<void()>> reservations_;  // waiting for a place, oldest first
  bool checkpointing_ = false;                      // a checkpoint of the log runs
};

}  // namespace vantrel::proxy
