/*
 * Looks up a command by name and turns its outcome into one reply. dispatch packs the arguments
 * and callbacks into a Call, then either answers it on the spot or spawns run_call, whose
 * coroutine frame owns the Call while the body works on it by reference. Bodies read their
 * arguments through the Call accessors at the end, which turn a missing or wrongly typed argument
 * into an error built from the command name and the key. to_answer flattens either outcome into
 * what reply takes.
 */
#include "lib/commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/strict_json.hpp"
#include "lib/bridge.hpp"
#include "lib/command_call.hpp"

namespace vantrel::lib {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

struct Entry {
  std::string_view name;
  // A second null row would also reach cancel_debug_curl, because dispatch tests the pointer and
  // not the name. A table with fewer rows than kCommandCount still compiles and ends in entries
  // with an empty name and a null body, so the count and the rows must change together.
  detail::Body body;  // null for the one command answered inline
};

// Index order is the table's; the index has no other meaning.
constexpr std::array<Entry, kCommandCount> kTable = {{
    {"get_snapshot", &detail::get_snapshot},
    {"get_model_performance", &detail::get_model_performance},
    {"start_model_speed_tests", &detail::start_model_speed_tests},
    {"cancel_model_speed_tests", &detail::cancel_model_speed_tests},
    {"save_performance_settings", &detail::save_performance_settings},
    {"get_request_logs", &detail::get_request_logs},
    {"save_provider", &detail::save_provider},
    {"import_providers", &detail::import_providers},
    {"delete_provider", &detail::delete_provider},
    {"save_model", &detail::save_model},
    {"save_route", &detail::save_route},
    {"delete_route", &detail::delete_route},
    {"delete_model", &detail::delete_model},
    {"save_policy", &detail::save_policy},
    {"test_qel_settings", &detail::test_qel_settings},
    {"save_gateway_settings", &detail::save_gateway_settings},
    {"reset_gateway_health", &detail::reset_gateway_health},
    {"get_gateway_health", &detail::get_gateway_health},
    {"start_proxy", &detail::start_proxy},
    {"stop_proxy", &detail::stop_proxy},
    {"pause_proxy", &detail::pause_proxy},
    {"preview_route", &detail::preview_route},
    {"debug_request", &detail::debug_request},
    {"detect_agents", &detail::detect_agents},
    {"open_agent_config", &detail::open_agent_config},
    {"launch_agent", &detail::launch_agent},
    {"save_custom_agent", &detail::save_custom_agent},
    {"test_custom_agent", &detail::test_custom_agent},
    {"connect_agent", &detail::connect_agent},
    {"restore_agent", &detail::restore_agent},
    {"test_provider", &detail::test_provider},
    {"test_provider_draft", &detail::test_provider_draft},
    {"cancel_debug_curl", nullptr},
    {"debug_curl", &detail::debug_curl},
}};

// Evaluated at compile time, so kNames follows the table's order with no second list to maintain.
constexpr std::array<std::string_view, kCommandCount> names() {
  std::array<std::string_view, kCommandCount> out{};
  for (std::size_t k = 0; k < kCommandCount; ++k) out[k] = kTable[k].name;
  return out;
}

constexpr std::array<std::string_view, kCommandCount> kNames = names();

Answer to_answer(Result<std::string>&& result) {
  if (result) return std::move(*result);
  return std::unexpected(result.error().message());
}

// Takes its parameters by value because dispatch returns while the body may still be suspended;
// body(call) refers to this frame's Call until it finishes.
asio::awaitable<void> run_call(detail::Body body, detail::Call call, Reply reply) {
  Answer answer;
  try {
    answer = to_answer(co_await body(call));
  } catch (const config::LockPoisoned& e) {
    // The store's document may be half changed: nothing may go on.
    fmt::print(stderr, "{}\n", e.what());
    std::abort();
  } catch (const std::exception& e) {
    answer = std::unexpected(fmt::format("Command {} failed: {}", call.name, e.what()));
  }
  // Stands outside the try, so an exception thrown by reply itself cannot lead to a second reply
  // from the handlers above.
  reply(std::move(answer));
}

}  // namespace

const std::array<std::string_view, kCommandCount>& command_names() {
  return kNames;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch(std::shared_ptr<const CommandContext> context, std::string name, bj::object args,
              ProgressSink progress, Reply reply) {
  const Entry* entry = nullptr;
  for (const Entry& e : kTable) {
    if (e.name == name) entry = &e;
  }
  if (!entry) return false;
  detail::Call call{std::move(context), std::move(name), std::move(args), std::move(progress)};
  if (!entry->body) {
    // Runs on the caller's thread, so reply must not need a lock that the caller of dispatch still
    // holds.
    reply(to_answer(detail::cancel_debug_curl(call)));
    return true;
  }
  // Taken before the Call is moved into run_call below, since the moved-from call.context is
  // empty.
  asio::io_context& io = *call.context->io;
  asio::co_spawn(io, run_call(entry->body, std::move(call), std::move(reply)), asio::detached);
  return true;
}

namespace detail {

// A JSON null under the key counts as a value and is returned; only an absent key fails.
Result<bj::value> Call::any(std::string_view key) const {
  const bj::value* v = json::find(args, key);
  if (!v) return fail(json::missing_arg(name, key));
  return *v;
}

// An absent key and a JSON null both give an empty optional, so a value held in the result is
// never null.
Result<std::optional<bj::value>> Call::optional_any(std::string_view key) const {
  const bj::value* v = json::find(args, key);
  if (!v || v->is_null()) return std::optional<bj::value>{};
  return std::optional<bj::value>(*v);
}

// No list and an empty list stay distinct: null gives an empty optional, [] a list of size zero.
// Elements are copied unchecked, so [1, null] gives two values.
Result<std::optional<std::vector<bj::value>>> Call::optional_list(std::string_view key) const {
  const bj::value* v = json::find(args, key);
  if (!v || v->is_null()) return std::optional<std::vector<bj::value>>{};
  if (!v->is_array()) {
    return fail(
        json::invalid_args(name, key, json::invalid_type(json::to_node(*v), "a sequence").message));
  }
  const bj::array& items = v->get_array();
  return std::optional<std::vector<bj::value>>(std::vector<bj::value>(items.begin(), items.end()));
}

// One non-string value fails the whole map: {"A": "1", "B": 2} gives an error and the pair for A
// is dropped. Null fails too, unlike in the optional accessors.
Result<std::vector<std::pair<std::string, std::string>>> Call::string_map(
    std::string_view key) const {
  const bj::value* v = json::find(args, key);
  if (!v) return fail(json::missing_arg(name, key));
  if (!v->is_object()) {
    return fail(
        json::invalid_args(name, key, json::invalid_type(json::to_node(*v), "a map").message));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& member : v->get_object()) {
    if (!member.value().is_string()) {
      return fail(json::invalid_args(
          name, key, json::invalid_type(json::to_node(member.value()), "a string").message));
    }
    out.emplace_back(std::string(member.key()), std::string(member.value().get_string()));
  }
  return out;
}

Result<ChannelSink> Call::channel(std::string_view key) const {
  const bj::value* v = json::find(args, key);
  if (!v) return fail(json::missing_arg(name, key));
  const bj::value* id = v->is_object() ? json::find(v->get_object(), bridge::kChannelKey) : nullptr;
  // Boost.JSON parses a small positive number as int64 and uses uint64 only beyond that range, so
  // both kinds are accepted: 7 passes, while -1 and 7.0 are refused.
  if (!id || !(id->is_uint64() || (id->is_int64() && id->get_int64() >= 0))) {
    return fail(json::invalid_args(
        name, key, json::invalid_type(json::to_node(*v), "a progress channel").message));
  }
  const std::uint64_t channel =
      id->is_uint64() ? id->get_uint64() : static_cast<std::uint64_t>(id->get_int64());
  // Copied, not moved, so the Call keeps its own sink and the returned function holds no reference
  // to the Call. With an empty sink, messages are dropped silently.
  ProgressSink sink = progress;
  return ChannelSink([sink = std::move(sink), channel](bj::object message) {
    if (sink) sink(channel, bj::value(std::move(message)));
  });
}

}  // namespace detail

}  // namespace vantrel::lib
