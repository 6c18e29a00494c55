#pragma once
// Serving one agent connection: its requests one after the other, each
// through the layers in front of the routes to its handler and back to the
// agent, until the connection closes.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "proxy/connection.hpp"
#include "proxy/connection_limits.hpp"
#include "proxy/context.hpp"
#include "proxy/proxy.hpp"

namespace vantrel::proxy::detail {

// What every connection of one gateway shares with its server, which owns
// it and outlives the connections' coroutines. Safe to read from any
// thread.
struct ServerState {
  ServerState(ProxyContext proxy_context, StartOptions options,
              std::shared_ptr<std::atomic<bool>> paused_flag, std::uint16_t listening_port)
      : context(std::move(proxy_context)),
        post_handler(std::move(options.post_handler)),
        limits(options.limits),
        tick(deadline_tick(limits)),
        paused(std::move(paused_flag)),
        port(listening_port) {}

  const ProxyContext context;
  const PostHandler post_handler;  // empty: the gateway's own handlers
  const ConnectionLimits limits;
  const Clock::duration tick;  // how often a connection's deadline is checked
  const std::shared_ptr<std::atomic<bool>> paused;
  const std::uint16_t port;
  // The graceful shutdown has begun: no connection takes a next request.
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> answered{1};  // requests answered, for the periodic trim
};

// Serves `connection` on its socket's executor until it closes: the agent
// closes it, a deadline or the gateway's stop ends it, or an answer needs
// the connection's close. Closes the socket at the end.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                              ServerState& server);

}  // namespace vantrel::proxy::detail
