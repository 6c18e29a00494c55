/*
 * Runs the two watches on a connection, which act on it differently: the deadline loop closes the
 * socket, while the departure watch emits the connection's cancellation and leaves the socket
 * open. The loop only polls `deadline`, so arming or disarming never has to touch the timer. The
 * departure watch keeps one wait pending at a time and renews it only after a wake-up that found
 * nothing to read.
 */
#include "proxy/connection.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::proxy::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Clock::duration deadline_tick(const ConnectionLimits& limits) {
  const Clock::duration shortest =
      std::min({limits.head, limits.body_progress, limits.keep_alive_idle, limits.write_progress});
  return std::max<Clock::duration>(shortest / 4, std::chrono::milliseconds(5));
}

asio::awaitable<void> watch_deadlines(std::shared_ptr<Connection> connection,
                                      Clock::duration tick) {
  Connection& c = *connection;
  while (!c.over) {
    const Clock::time_point now = Clock::now();
    if (now >= c.deadline) {
      error_code ignored;
      c.socket.close(ignored);
      co_return;
    }
    // Sleeping at most one tick lets a deadline armed meanwhile, even from max, be noticed in
    // time.
    c.watchdog.expires_at(std::min(c.deadline, now + tick));
    co_await c.watchdog.async_wait(kAwait);
  }
}

DisconnectWatch::DisconnectWatch(Connection& connection)
    : state_(std::make_shared<State>(connection)) {
  arm(state_);
}

void DisconnectWatch::stop() {
  if (!std::exchange(state_->watching, false) || !state_->pending) return;
  error_code ignored;
  state_->connection.socket.cancel(ignored);
}

void DisconnectWatch::arm(const std::shared_ptr<State>& state) {
  state->pending = true;
  state->connection.socket.async_wait(tcp::socket::wait_read, [state](const error_code& ec) {
    state->pending = false;
    // Tested before `connection` is touched, as after a stop only the shared state is sure to
    // exist.
    if (!state->watching || ec == asio::error::operation_aborted) return;
    Connection& c = state->connection;
    if (!ec) {
      char byte;
      error_code peek_ec;
      // Peeking leaves the byte in the socket for whoever reads the next request.
      const std::size_t n =
          c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) {
        arm(state);
        return;
      }
      if (!peek_ec && n > 0) {
        state->watching = false;  // a next request: not a departure
        return;
      }
    }
    state->watching = false;
    state->gone = true;
    c.cancel.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace vantrel::proxy::detail
