/*
 * Owns the process's shared threads and moves work between them. Connections are spread over
 * single-threaded workers, blocking jobs go to one pool and heavy work to another. A coroutine
 * sent to the heavy pool runs on its own strand and its answer is posted back to the caller's
 * executor; plain heavy jobs first wait for a place in a bounded channel. Everything is a
 * function-local static, so the order of first use decides the order of destruction.
 */
#include "proxy/workers.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/connection_limits.hpp"
#include "resilience/client.hpp"

namespace vantrel::proxy {

namespace asio = boost::asio;

namespace {

// The connections' threads, one single-threaded io_context each.
class Workers {
 public:
  explicit Workers(unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
      auto& context = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      // Upstream transfers run on the worker of their request, on its one
      // thread.
      resilience::drive_transfers_on(context, true);
      // Without the guard, `run()` would return at once on a context that has no work yet, so it
      // must exist before the thread starts.
      guards_.emplace_back(context.get_executor());
      // The reference stays valid while the vector grows, because each context lives on the heap
      // behind its `unique_ptr`.
      threads_.emplace_back([&context] { context.run(); });
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stopping makes `run()` return without waiting for queued handlers. The joins must come before
  // the members go, since the threads still use the contexts and destroying a joinable thread
  // terminates the process.
  ~Workers() {
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context::executor_type next() {
    // Relaxed order is enough: only the counter itself must be atomic, as `contexts_` no longer
    // changes after construction. With three workers the calls yield 0, 1, 2, 0.
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[k]->get_executor();
  }

  std::size_t size() const { return contexts_.size(); }

  // Returns without waiting. The copies may run at the same time on different threads, so whatever
  // `job` refers to must allow that.
  void post_to_each(const std::function<void()>& job) {
    for (auto& context : contexts_) asio::post(*context, job);
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

Workers& workers() {
  // Statics are destroyed in reverse order of construction; without these calls, a pool first used
  // later would be gone before the workers.
  blocking_pool();
  heavy_pool();
  // One per processor, at least two and at most eight: a burst of agents'
  // requests is spread over the machine, and an idle worker costs nothing
  // but its thread.
  static Workers pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

void on_blocking_pool_after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto timer = std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), delay);
  // The handler holds the timer, which would otherwise be destroyed on return and cancel the wait.
  // The error is ignored, so a wait that ends early still runs `job`.
  timer->async_wait([timer, job = std::move(job)](const boost::system::error_code&) { job(); });
}

asio::thread_pool& heavy_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::awaitable<Response> off_io_thread(asio::awaitable<Response> task) {
  struct State {
    explicit State(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::thread_pool::executor_type> strand;
    asio::cancellation_signal cancel;  // used on the strand only
    bool done = false;                 // on the strand: the task has ended
  };
  auto state = std::make_shared<State>(asio::make_strand(heavy_pool()));
  // `task` can be captured by reference because it lives in this coroutine's frame, which stays
  // suspended until the handler is called.
  auto initiate = [state, &task](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([state](asio::cancellation_type type) {
        // The cancellation arrives on the caller's side, but a signal is not thread-safe, so it is
        // emitted on the strand, where `done` filters out one that comes after the task ended.
        asio::dispatch(state->strand, [state, type] {
          if (!state->done) state->cancel.emit(type);
        });
      });
    }
    // Tracked work keeps the caller's context from running out of work while the task is on the
    // other pool.
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::co_spawn(
        state->strand, std::move(task),
        asio::bind_cancellation_slot(
            state->cancel.slot(), [state, handler = std::move(handler), work = std::move(work)](
                                      std::exception_ptr error, Response answer) mutable {
              state->done = true;
              // Posting through `work` resumes the caller on its own executor instead of a
              // heavy-pool thread.
              asio::post(std::move(work), [handler = std::move(handler), error,
                                           answer = std::move(answer)]() mutable {
                std::move(handler)(error, std::move(answer));
              });
            }));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, Response)>(std::move(initiate),
                                                                              asio::use_awaitable);
}

Admission& large_requests() {
  // A buffered message stands for a held slot; once the buffer is full, further sends wait.
  static Admission admission(heavy_pool().get_executor(), kLargeRequestsInFlight);
  return admission;
}

void on_heavy_pool(std::function<void()> job) {
  large_requests().async_send(boost::system::error_code(),
                              [job = std::move(job)](boost::system::error_code refused) mutable {
                                // Posted, not run here: a slot given back on a
                                // pool thread would run the next job inside
                                // the one before.
                                asio::post(heavy_pool(), [job = std::move(job), refused] {
                                  // Declared before `job()` runs, so the slot is given back after
                                  // it, also when it throws. A refused send still runs the job,
                                  // but with `held` false, so that no one else's slot is released.
                                  LargeRequestSlot slot;
                                  slot.held = !refused;
                                  job();
                                });
                              });
}

LargeRequestSlot::~LargeRequestSlot() {
  // Takes one message out, whichever it is, since only their number counts; the room lets a
  // waiting send complete.
  if (held) large_requests().try_receive([](boost::system::error_code) {});
}

asio::io_context::executor_type next_worker() {
  return workers().next();
}

// Starts the workers if nothing has used them yet.
std::size_t worker_count() {
  return workers().size();
}

void on_every_worker(const std::function<void()>& job) {
  workers().post_to_each(job);
}

}  // namespace vantrel::proxy
