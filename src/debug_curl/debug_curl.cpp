#include "debug_curl/debug_curl.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <variant>

#include "common/coroutine_frame_warning.hpp"
#include "common/http_token.hpp"
#include "common/utf8.hpp"
#include "debug_curl/cancellations.hpp"
#include "resilience/client.hpp"

namespace vantrel::debug_curl {
namespace asio = boost::asio;
namespace bj = boost::json;
using std::chrono::steady_clock;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Framing and routing are the client's to set; a caller's own value would
// contradict the body or the address actually used.
bool refused_name(std::string_view name) {
  const auto n = lower(name);
  return n == "host" || n == "connection" || n == "content-length" || n == "transfer-encoding";
}

using vantrel::http::is_token;

// The client refuses the same fields; checking here first gives the user a
// sentence naming the field, and guarantees that no typed line break can
// start another header or request whatever the client does.
Result<void> check_field(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    std::string quoted;
    json::write_string(quoted, name);
    return failf("Invalid header name: {}", quoted);
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return failf("Invalid value for header {}: line breaks and NUL bytes are not allowed", name);
  }
  return {};
}

void emit(const Progress& progress, bj::object event) {
  if (progress) progress(std::move(event));
}

// The run itself, raced against the stop signal by `debug_curl`.
VANTREL_ASIO_FRAME_WARNING_OFF
asio::awaitable<Result<CurlResult>> send(std::shared_ptr<config::ConfigStore> store,
                                         CurlRequest request, std::string body_text,
                                         Progress progress, asio::any_io_executor blocking) {
  const auto start = steady_clock::now();
  const auto deadline = start + kDebugBudget;
  auto client = gateway_client();
  if (!client) co_return fail(std::move(client.error()));

  resilience::Request http;
  http.url = gateway_url(*store, request.endpoint);
  bool has_content_type = false;
  for (auto& [name, value] : request.headers) {
    if (refused_name(name)) co_return failf("Unsupported header: {}", name);
    if (auto checked = check_field(name, value); !checked)
      co_return fail(std::move(checked.error()));
    has_content_type = has_content_type || lower(name) == "content-type";
    http.headers.push_back({std::move(name), std::move(value)});
  }
  http.headers.push_back({"user-agent", "Vantrel/Debug"});
  if (!has_content_type) http.headers.push_back({"content-type", "application/json"});
  http.body = std::move(body_text);
  http.deadline = deadline;

  auto response = co_await client->send(std::move(http));
  if (!response) co_return fail(response.error().message);
  CurlResult result;
  result.status = response->status();
  result.headers = header_object(response->headers());
  const auto request_id = text_header(response->headers(), "x-vantrel-request-id");
  bj::object head_event;
  head_event["headers"] = to_json(result.headers);
  head_event["status"] = result.status;
  emit(progress, std::move(head_event));

  std::string received;
  while (true) {
    auto chunk = co_await next_chunk_before(*response, deadline);
    if (!chunk) co_return fail(chunk.error().message);
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    if (bytes.empty()) continue;
    if (bytes.size() > kMaxCurlResponseBytes - received.size())
      co_return fail("Response exceeds 4 MB");
    bj::array values;
    values.reserve(bytes.size());
    for (char c : bytes)
      values.emplace_back(static_cast<std::uint64_t>(static_cast<unsigned char>(c)));
    bj::object bytes_event;
    bytes_event["bytes"] = std::move(values);
    emit(progress, std::move(bytes_event));
    received += bytes;
  }
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count());
  result.telemetry = co_await lookup_telemetry(std::move(store), request_id, blocking);
  result.body = utf8::lossy(received);
  co_return result;
}
VANTREL_ASIO_FRAME_WARNING_ON

// The request raced against the stop signal. Runs on a strand: the race's
// two branches and the cancellation that the winner sends to the loser must
// not run on two threads at once.
asio::awaitable<Result<CurlResult>> race(std::shared_ptr<config::ConfigStore> store,
                                         CurlRequest request, std::string body_text,
                                         Progress progress, asio::any_io_executor blocking,
                                         std::shared_ptr<cancellations::Signal> signal) {
  using namespace asio::experimental::awaitable_operators;
  // Losing the race cancels the request's pending wait, which ends its
  // transfer at once and closes the connection.
  auto outcome = co_await (send(std::move(store), std::move(request), std::move(body_text),
                                std::move(progress), std::move(blocking)) ||
                           signal->wait());
  if (outcome.index() == 1) co_return fail("Request stopped");
  co_return std::get<0>(std::move(outcome));
}

// Takes the run's id out of the registry however the run ends (its frame
// may also be destroyed while suspended).
class Registration {
 public:
  Registration(std::string id, std::shared_ptr<cancellations::Signal> signal)
      : id_(std::move(id)), signal_(std::move(signal)) {}
  ~Registration() { cancellations::leave(id_, signal_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::string id_;
  std::shared_ptr<cancellations::Signal> signal_;
};

}  // namespace

void write_value(json::Out& out, const CurlResult& value) {
  out.begin_object();
  json::field(out, "body", value.body);
  json::field(out, "elapsed_ms", value.elapsed_ms);
  json::field(out, "headers", value.headers);
  json::field(out, "status", value.status);
  json::field(out, "telemetry", value.telemetry);
  out.end_object();
}

VANTREL_ASIO_FRAME_WARNING_OFF
asio::awaitable<Result<CurlResult>> debug_curl(lib::AppState state, CurlRequest request,
                                               Progress progress, asio::any_io_executor blocking) {
  const auto& e = request.endpoint;
  if ((e != "messages" && e != "responses" && e != "chat/completions") ||
      !request.body.is_object()) {
    co_return fail("Invalid API request");
  }
  std::string body_text = json::write(request.body);
  if (body_text.size() > kMaxCurlRequestBytes) co_return fail("Request exceeds 24 MB");
  // (A named result: g++ 12 miscompiles co_await inside a negation.)
  const bool running = co_await state.proxy_slot->running();
  if (!running) co_return fail("Start the local proxy before testing");

  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto signal = cancellations::enter(request.id, strand);
  if (!signal) co_return fail("Request is already running");
  Registration registration(request.id, signal);
  bj::object started;
  started["started"] = true;
  emit(progress, std::move(started));

  auto run = race(state.store, std::move(request), std::move(body_text), progress,
                  std::move(blocking), signal);
  co_return co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}
VANTREL_ASIO_FRAME_WARNING_ON

void cancel_debug_curl(std::string_view id) {
  cancellations::cancel(id);
}

}  // namespace vantrel::debug_curl
