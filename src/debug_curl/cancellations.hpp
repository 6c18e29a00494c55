#pragma once
// The process-wide registry of running debug HTTP requests: for each run's
// id, the sending end of its one-shot stop signal.
//
// Threads: every function may be called from any thread. The registry's
// mutex is held for one look-up, insertion or removal at a time, never
// across a wait.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::debug_curl::cancellations {

// The receiving end of one run's stop signal. Owned by the run; the
// registry holds the sending end from `enter` until `leave` or `cancel`.
class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor executor);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Completes once the signal has fired, even when it fired before the
  // wait began. Cancellable through the awaiting coroutine's cancellation
  // slot. One waiter at a time.
  boost::asio::awaitable<void> wait();

 private:
  friend void cancel(std::string_view id);
  void fire();
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// Registers a run under `id`, with a signal whose waits complete on
// `executor`; none when a run with that id is registered already.
std::shared_ptr<Signal> enter(std::string_view id, boost::asio::any_io_executor executor);

// Removes the entry of `id` when it is still `signal`'s own; an entry that a
// later run registered under the same id after a cancellation stays.
void leave(std::string_view id, const std::shared_ptr<Signal>& signal);

// Removes the entry of `id` and fires its signal; nothing when none runs.
void cancel(std::string_view id);

}  // namespace vantrel::debug_curl::cancellations
