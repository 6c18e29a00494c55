#pragma once
// What the debug tools read from the gateway's answer: header values as
// text, the header object they show, and the request-log record of the
// request, found by the answer's "x-vantrel-request-id".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/request_log.hpp"
#include "config/store.hpp"
#include "proxy/gateway_slot.hpp"
#include "resilience/client.hpp"
#include "resilience/http.hpp"

namespace vantrel::debug_curl {

// Receives the progress events of one debug call, each a JSON object.
// Called on the operation's executor, one call at a time, in the order the
// events happen; it must not block. Whether delivery worked does not matter
// to the operation.
using Progress = std::function<void(boost::json::object)>;

// The local gateway the debug tools talk to: the store that names its port
// and holds its request log, and the slot that tells whether it runs.
struct Gateway {
  std::shared_ptr<config::ConfigStore> store;
  std::shared_ptr<proxy::GatewaySlot> slot;
};

// The time one debug call may take in all, answer included.
inline constexpr std::chrono::seconds kDebugBudget{90};

// A client for our own gateway on loopback: always direct, never through a
// proxy.
Result<resilience::Client> gateway_client();

// "http://127.0.0.1:{port}/v1/{endpoint}" with the stored gateway port.
std::string gateway_url(const config::ConfigStore& store, std::string_view endpoint);

// The first value of `name` when it is plain text (visible ASCII or tab);
// "" when the header is missing or carries other bytes.
std::string text_header(const resilience::Headers& headers, std::string_view name);

// Every header by its lower-case name, with its value as plain text or "";
// a repeated name keeps its last value. Ordered by name, as it is written.
std::map<std::string, std::string> header_object(const resilience::Headers& headers);
boost::json::object to_json(const std::map<std::string, std::string>& headers);

// The next chunk of `response`'s body (none at its end), failing as timed
// out once `deadline` has passed: the whole answer shares one time budget.
boost::asio::awaitable<resilience::ClientResult<std::optional<std::string>>> next_chunk_before(
    resilience::Response& response, std::chrono::steady_clock::time_point deadline);

// One read of the request log by id.
using LogReader = std::function<Result<std::optional<config::RequestLog>>(std::string_view id)>;

// Blocking. The gateway stores a request's record only once the answer body
// has ended, which the caller sees at about the same moment; so the log is
// read up to five times, `pause` after each read that finds nothing or
// fails. An empty id reads nothing.
std::optional<config::RequestLog> find_request_log(
    const LogReader& read, std::string_view id,
    std::chrono::milliseconds pause = std::chrono::milliseconds(20));

// `find_request_log` over `store`, run on `blocking` (a pool for blocking
// work) while the calling task waits. A failure of the blocking job itself
// gives none.
boost::asio::awaitable<std::optional<config::RequestLog>> lookup_telemetry(
    std::shared_ptr<config::ConfigStore> store, std::string id,
    boost::asio::any_io_executor blocking);

}  // namespace vantrel::debug_curl
