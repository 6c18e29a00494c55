#pragma once
// The IPC command table: the 34 commands the page invokes, matched by exact
// name, their arguments decoded in the table's order, and one answer each.
//
// Every command but `cancel_debug_curl` runs as its own task on the shared
// run time, and calls overlap freely: ordering comes from the locks of the
// state a body uses (the gateway slot, the store). `cancel_debug_curl` is
// answered inline, before `dispatch` returns. Blocking work (request-log
// reads, agent restores and reconnections) goes to the blocking pool.
//
// Errors cross this boundary as one string: the outermost message of the
// error's chain.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/store.hpp"
#include "lib/agent_services.hpp"
#include "lib/app_state.hpp"
#include "lib/shell.hpp"

namespace boost::asio {
class io_context;
}
namespace vantrel::proxy {
class Slot;
}

namespace vantrel::lib {

// Everything a command reaches. Built once at start-up, shared read-only by
// every call.
struct CommandContext {
  AppState state;
  // The gateway slot of `state`, with its lock and handle.
  std::shared_ptr<proxy::Slot> slot;
  // The transport that carries the page.
  std::shared_ptr<Shell> shell;
  // The shared run time (gateways are started on it) and the pool for
  // blocking work. Both outlive every call.
  boost::asio::io_context* io = nullptr;
  boost::asio::any_io_executor blocking;
  AgentServices agents;
};

// A command's answer: the compact JSON of its result, or the error message.
using Answer = std::expected<std::string, std::string>;
// Carries one progress message of the call's channel `channel` to the page.
// Called from the command's task, in order, always before the answer.
using ProgressSink = std::function<void(std::uint64_t channel, boost::json::value message)>;
// Receives the answer; called exactly once, from any thread.
using Reply = std::function<void(Answer)>;

inline constexpr std::size_t kCommandCount = 34;

// The names in table order.
const std::array<std::string_view, kCommandCount>& command_names();

// "Command {name} not found": the transports' answer when `dispatch` does
// not recognise a name.
std::string command_not_found(std::string_view name);

// Runs the call `name` with `args`. Returns false, without calling `reply`,
// when no command has exactly that name.
bool dispatch(std::shared_ptr<const CommandContext> context, std::string name,
              boost::json::object args, ProgressSink progress, Reply reply);

}  // namespace vantrel::lib
