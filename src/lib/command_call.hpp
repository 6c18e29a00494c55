#pragma once
// One call of a command as its body sees it, and the decoding of its
// arguments. Internal to the command layer.
//
// Each accessor decodes one argument with the table's messages: a missing
// required key gives "invalid args `{key}` for command `{name}`: command
// {name} missing required key {key}", a value of the wrong shape the same
// with the decoder's description. Bodies decode in the table's order and
// stop at the first failure.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/record.hpp"
#include "lib/commands.hpp"

namespace vantrel::lib::detail {

// Progress of one channel, as the debug tools take it.
using ChannelSink = std::function<void(boost::json::object)>;

struct Call {
  std::shared_ptr<const CommandContext> context;
  std::string name;
  boost::json::object args;
  ProgressSink progress;

  const CommandContext& ctx() const { return *context; }

  template <typename T>
  Result<T> required(std::string_view key) const {
    return json::from_command<T>(name, key, args);
  }
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return json::optional_arg<T>(name, key, args);
  }
  // Any JSON value, null included; absent is missing.
  Result<boost::json::value> any(std::string_view key) const;
  // Any JSON value; absent or null is none.
  Result<std::optional<boost::json::value>> optional_any(std::string_view key) const;
  // A list of any JSON values; absent or null is none.
  Result<std::optional<std::vector<boost::json::value>>> optional_list(std::string_view key) const;
  // An object whose values are all strings, in the caller's order.
  Result<std::vector<std::pair<std::string, std::string>>> string_map(std::string_view key) const;
  // A progress channel, {"__channel": n}: what the body sends through the
  // returned sink reaches the page on that channel.
  Result<ChannelSink> channel(std::string_view key) const;
};

// Inside a body: decodes one argument into `var`, or ends the body with the
// decoding error.
#define VANTREL_ARG(var, expr) \
  auto var = (expr);           \
  if (!var) co_return fail(std::move(var).error())

using Body = boost::asio::awaitable<Result<std::string>> (*)(Call& call);

// The dashboard snapshot as the answer, built after the body released
// every lock it held; agent detection runs on the blocking pool.
boost::asio::awaitable<Result<std::string>> answer_snapshot(const Call& call);

// The compact JSON of a result.
template <typename T>
std::string answer(const T& value) {
  return json::to_json(value);
}
inline std::string null_answer() {
  return "null";
}

// The bodies, grouped by area; each decodes its own arguments.
boost::asio::awaitable<Result<std::string>> get_snapshot(Call& call);
boost::asio::awaitable<Result<std::string>> get_model_performance(Call& call);
boost::asio::awaitable<Result<std::string>> start_model_speed_tests(Call& call);
boost::asio::awaitable<Result<std::string>> cancel_model_speed_tests(Call& call);
boost::asio::awaitable<Result<std::string>> save_performance_settings(Call& call);
boost::asio::awaitable<Result<std::string>> get_request_logs(Call& call);

boost::asio::awaitable<Result<std::string>> save_gateway_settings(Call& call);
boost::asio::awaitable<Result<std::string>> reset_gateway_health(Call& call);
boost::asio::awaitable<Result<std::string>> get_gateway_health(Call& call);
boost::asio::awaitable<Result<std::string>> start_proxy(Call& call);
boost::asio::awaitable<Result<std::string>> stop_proxy(Call& call);
boost::asio::awaitable<Result<std::string>> pause_proxy(Call& call);

boost::asio::awaitable<Result<std::string>> test_qel_settings(Call& call);
boost::asio::awaitable<Result<std::string>> preview_route(Call& call);

boost::asio::awaitable<Result<std::string>> debug_request(Call& call);
boost::asio::awaitable<Result<std::string>> debug_curl(Call& call);
// Synchronous: answered inside the handler.
Result<std::string> cancel_debug_curl(const Call& call);

boost::asio::awaitable<Result<std::string>> save_provider(Call& call);
boost::asio::awaitable<Result<std::string>> import_providers(Call& call);
boost::asio::awaitable<Result<std::string>> delete_provider(Call& call);
boost::asio::awaitable<Result<std::string>> save_model(Call& call);
boost::asio::awaitable<Result<std::string>> save_route(Call& call);
boost::asio::awaitable<Result<std::string>> delete_route(Call& call);
boost::asio::awaitable<Result<std::string>> delete_model(Call& call);
boost::asio::awaitable<Result<std::string>> save_policy(Call& call);
boost::asio::awaitable<Result<std::string>> detect_agents(Call& call);
boost::asio::awaitable<Result<std::string>> open_agent_config(Call& call);
boost::asio::awaitable<Result<std::string>> launch_agent(Call& call);
boost::asio::awaitable<Result<std::string>> save_custom_agent(Call& call);
boost::asio::awaitable<Result<std::string>> test_custom_agent(Call& call);
boost::asio::awaitable<Result<std::string>> connect_agent(Call& call);
boost::asio::awaitable<Result<std::string>> restore_agent(Call& call);
boost::asio::awaitable<Result<std::string>> test_provider(Call& call);
boost::asio::awaitable<Result<std::string>> test_provider_draft(Call& call);

}  // namespace vantrel::lib::detail
