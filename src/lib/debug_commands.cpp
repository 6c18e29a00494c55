// The debug console's commands: a conversation turn, a raw HTTP request,
// and the stop of a raw request.

#include "debug_curl/chat.hpp"
#include "debug_curl/debug_curl.hpp"
#include "lib/command_call.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;

namespace {

// What the debug tools use of the application state.
debug_curl::Gateway gateway(const AppState& state) {
  // The single place that picks these members, used by both debug_request and debug_curl.
  return {state.store, state.proxy_slot};
}

}  // namespace

// Arguments are decoded one by one and the first bad one ends the command, so no request starts
// from a partly valid call. With both `target` and `prompt` missing, the error is about `target`.
asio::awaitable<Result<std::string>> debug_request(Call& call) {
  debug_curl::ChatRequest request;
  auto target = call.required<std::string>("target");
  if (!target) co_return fail(std::move(target).error());
  auto endpoint = call.required<std::string>("endpoint");
  if (!endpoint) co_return fail(std::move(endpoint).error());
  // Accepts any JSON, null included, so the prompt's shape is not checked at this point.
  auto prompt = call.any("prompt");
  if (!prompt) co_return fail(std::move(prompt).error());
  // The request can tell a history that was left out from one sent as [], because the optional is
  // passed on as it is.
  auto history = call.optional_list("history");
  if (!history) co_return fail(std::move(history).error());
  auto parameters = call.optional_any("parameters");
  if (!parameters) co_return fail(std::move(parameters).error());
  auto session_id = call.optional<std::string>("sessionId");
  if (!session_id) co_return fail(std::move(session_id).error());
  // Required even if the page ignores progress: a call without `onProgress` fails here.
  auto progress = call.channel("onProgress");
  if (!progress) co_return fail(std::move(progress).error());
  request.target = std::move(*target);
  request.endpoint = std::move(*endpoint);
  request.prompt = std::move(*prompt);
  request.history = std::move(*history);
  request.parameters = std::move(*parameters);
  request.session_id = std::move(*session_id);
  // The answer is built only after this await ends, and the sink has been moved into the callee by
  // then.
  auto result = co_await debug_curl::debug_request(gateway(call.ctx().state), std::move(request),
                                                   std::move(*progress), call.ctx().blocking);
  if (!result) co_return fail(std::move(result).error());
  co_return answer(*result);
}

// Inside this namespace `debug_curl` names both this function and the tools' namespace. Before
// `::` the compiler ignores functions, so the qualified names below reach the namespace.
asio::awaitable<Result<std::string>> debug_curl(Call& call) {
  debug_curl::CurlRequest request;
  auto id = call.required<std::string>("id");
  if (!id) co_return fail(std::move(id).error());
  auto endpoint = call.required<std::string>("endpoint");
  if (!endpoint) co_return fail(std::move(endpoint).error());
  auto body = call.any("body");
  if (!body) co_return fail(std::move(body).error());
  // Header values must be strings: {"X-Count": 1} is refused, while {"X-Count": "1"} passes.
  auto headers = call.string_map("headers");
  if (!headers) co_return fail(std::move(headers).error());
  auto progress = call.channel("onProgress");
  if (!progress) co_return fail(std::move(progress).error());
  request.id = std::move(*id);
  request.endpoint = std::move(*endpoint);
  request.body = std::move(*body);
  request.headers = std::move(*headers);
  auto result = co_await debug_curl::debug_curl(gateway(call.ctx().state), std::move(request),
                                                std::move(*progress), call.ctx().blocking);
  if (!result) co_return fail(std::move(result).error());
  co_return answer(*result);
}

// A plain function, not a coroutine, so it does not fit the table's Body type and dispatch calls
// it directly. It can therefore not wait for anything without holding up dispatch's caller.
Result<std::string> cancel_debug_curl(const Call& call) {
  auto id = call.required<std::string>("id");
  if (!id) return fail(std::move(id).error());
  // No outcome is read from this call, so the page gets the same null answer whether or not a
  // request had that id.
  debug_curl::cancel_debug_curl(*id);
  return null_answer();
}

}  // namespace vantrel::lib::detail
