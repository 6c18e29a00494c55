#pragma once
// One accepted agent connection as the server keeps it: its socket, the
// signal that cancels what its coroutine awaits, and the two watches on it:
// the deadline of the phase under way, and the agent's departure while the
// gateway works on its request or streams its answer.
//
// Threads: a connection's socket and coroutine stay on the worker thread
// that accepted it (workers.hpp). Every member but `receiving_since` and
// `leaving` is used on the socket's executor only; whatever another thread
// wants of a connection is posted there.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "proxy/connection_limits.hpp"

namespace vantrel::proxy::detail {

using Clock = std::chrono::steady_clock;

// Every wait of the server's coroutines completes with its error code
// instead of throwing it.
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), watchdog(socket.get_executor()) {}
  boost::asio::ip::tcp::socket socket;
  boost::asio::cancellation_signal cancel;  // emitted by an abort
  bool idle = false;                        // waiting for the head of a next request
  // When the phase under way (head, body, keep-alive wait, write) has gone
  // too long without progress; max while the gateway itself works on the
  // request or waits for its upstream.
  Clock::time_point deadline = Clock::time_point::max();
  boost::asio::steady_timer watchdog;  // wakes the deadline check
  bool over = false;                   // the connection's coroutine has ended
  // Since when the connection waits for a request to arrive whole, its head
  // and body (steady-clock ticks); 0 while the gateway works on a request
  // or answers it. Read by the accept loop, which at the bound closes the
  // connection that has waited longest: it has cost nothing yet but a
  // partial upload, and a stalled or drip-fed one would hold its place
  // until its deadline.
  std::atomic<Clock::rep> receiving_since{0};
  // Closed, or picked by the accept loop to be closed for a newcomer: no
  // longer counted against the bound, nor picked, while its close is on its
  // way and its coroutine ends. Cleared when the pick found it busy instead.
  std::atomic<bool> leaving{false};

  void arm(Clock::duration limit) { deadline = Clock::now() + limit; }
  void disarm() { deadline = Clock::time_point::max(); }
};

// Ends the deadline check of a connection whose coroutine ends, however it
// ends.
struct EndWatch {
  Connection& connection;
  ~EndWatch() {
    connection.over = true;
    connection.watchdog.cancel();
  }
};

// How often a connection's deadline is checked: a quarter of the shortest
// deadline, so that each is enforced at most that late.
Clock::duration deadline_tick(const ConnectionLimits& limits);

// Closes the connection's socket once its deadline has passed (the read or
// write under way then ends with an error, and with it the connection),
// looking every `tick`; ends when the connection's coroutine has. Runs on
// the socket's executor.
boost::asio::awaitable<void> watch_deadlines(std::shared_ptr<Connection> connection,
                                             Clock::duration tick);

// Watches the agent's side of a connection while the gateway works on its
// request or streams its answer. When the agent closes it (or it fails), the
// connection's cancellation is emitted: whatever the request's coroutine
// waits for is cancelled, its upstream transfer included, and every wait it
// starts afterwards ends at once. Data of a next request arriving meanwhile
// tells nothing: the watch then ends. One wait on the socket, no coroutine
// of its own; ended when dropped. Used on the socket's executor only.
class DisconnectWatch {
 public:
  explicit DisconnectWatch(Connection& connection);
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;
  ~DisconnectWatch() { stop(); }

  // Whether the agent went away while watched.
  bool gone() const { return state_->gone; }

  // Ends the watch; its pending wait, if any, ends cancelled. A wait that
  // completes after this touches nothing but the shared state.
  void stop();

 private:
  struct State {
    explicit State(Connection& c) : connection(c) {}
    Connection& connection;  // used only while `watching`
    bool watching = true;
    bool pending = false;
    bool gone = false;
  };

  static void arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace vantrel::proxy::detail
