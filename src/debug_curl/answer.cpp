/*
 * Helpers for talking to the local gateway and reading its answer. Header values pass through one
 * text filter, body chunks are awaited against a shared deadline, and the request's log record is
 * polled for on a blocking pool, since both the read and the pauses hold their thread. A record
 * that cannot be found gives none, not an error.
 */
#include "debug_curl/answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>

#include "traffic/headers.hpp"

namespace vantrel::debug_curl {
namespace asio = boost::asio;

Result<resilience::Client> gateway_client() {
  resilience::ClientOptions options;
  options.proxy.mode = resilience::ProxyMode::direct;
  return resilience::Client::create(std::move(options));
}

std::string gateway_url(const config::ConfigStore& store, std::string_view endpoint) {
  return fmt::format("http://127.0.0.1:{}/v1/{}", store.snapshot()->port, endpoint);
}

std::string text_header(const resilience::Headers& headers, std::string_view name) {
  const std::string* value = resilience::find_header(headers, name);
  // Missing and unprintable values both come back as "", so callers cannot tell the two apart.
  if (!value || !traffic::is_visible_text(*value)) return {};
  return *value;
}

std::map<std::string, std::string> header_object(const resilience::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& header : headers) {
    std::string name = header.name;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Assigning instead of inserting lets the last value win: "X-A: 1" followed by "x-a: 2" gives
    // "x-a" with "2". An unprintable value still keeps its name in the map.
    out.insert_or_assign(std::move(name),
                         traffic::is_visible_text(header.value) ? header.value : std::string());
  }
  return out;
}

boost::json::object to_json(const std::map<std::string, std::string>& headers) {
  boost::json::object out;
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

asio::awaitable<resilience::ClientResult<std::optional<std::string>>> next_chunk_before(
    resilience::Response& response, std::chrono::steady_clock::time_point deadline) {
  // The wait shrinks as the budget is used: 88 seconds into a budget of 90, a chunk may take 2
  // more. Once the deadline has passed, the wait is zero instead of negative.
  auto left = std::max(deadline - std::chrono::steady_clock::now(),
                       std::chrono::steady_clock::duration::zero());
  auto chunk = co_await response.next_chunk(left);
  // The wait's own text speaks of an idle time-out; here the budget of the
  // whole answer ran out.
  if (!chunk && chunk.error().kind == resilience::FailureKind::timed_out) {
    chunk.error().message = "timed out reading the response body";
  }
  co_return chunk;
}

std::optional<config::RequestLog> find_request_log(const LogReader& read, std::string_view id,
                                                   std::chrono::milliseconds pause) {
  if (id.empty()) return std::nullopt;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto log = read(id);
    // The first test asks whether the read worked, the second whether it found a record; failing
    // either leads to another try. With the default pause, giving up takes at least 100 ms.
    if (log && *log) return std::move(**log);
    std::this_thread::sleep_for(pause);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<config::RequestLog>> lookup_telemetry(
    std::shared_ptr<config::ConfigStore> store, std::string id, asio::any_io_executor blocking) {
  if (id.empty()) co_return std::nullopt;
  auto job = [store = std::move(store),
              id = std::move(id)]() -> asio::awaitable<std::optional<config::RequestLog>> {
    co_return find_request_log([&](std::string_view key) { return store->request_log(key); }, id);
  };
  try {
    // co_spawn rethrows here what the job threw. Catching it turns a failed look-up into missing
    // telemetry, so the caller's finished answer is not lost.
    co_return co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace vantrel::debug_curl
