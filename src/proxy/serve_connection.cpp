#include "proxy/serve_connection.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <optional>
#include <string>

#include "proxy/answer_writer.hpp"
#include "proxy/body_reader.hpp"
#include "proxy/catalog.hpp"
#include "proxy/connection.hpp"
#include "proxy/cross_origin.hpp"
#include "proxy/endpoints.hpp"
#include "proxy/errors.hpp"
#include "proxy/head_checks.hpp"
#include "proxy/memory_trim.hpp"
#include "proxy/routes.hpp"
#include "proxy/workers.hpp"

namespace vantrel::proxy::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Request heads larger than this are refused with 431.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After an answer given without reading the request's body, the connection
// is closed; the body still arriving is read and dropped for at most this
// long (and this much), so that the agent receives the answer instead of a
// reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

// What serving one request found out beside its answer.
struct Exchange {
  bool body_read = false;    // the body has been read whole (or there was none)
  bool client_gone = false;  // the agent went away before its answer
  std::size_t body_bytes = 0;
};

bool is_client_gone(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec == http::error::short_read ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

Headers request_headers(const http::request<http::empty_body>& req) {
  Headers headers;
  for (const auto& field : req)
    headers.add(std::string(field.name_string()), std::string(field.value()));
  return headers;
}

// A handler must answer; an exception that escapes one (a fault, never an
// expected failure) ends as a bare 500 rather than a dead connection.
asio::awaitable<Response> answer_or_500(asio::awaitable<Response> handler) {
  try {
    co_return co_await std::move(handler);
  } catch (const std::exception&) {
    Response response;
    response.status = 500;
    co_return response;
  }
}

// Parses the body and runs the route's handler.
asio::awaitable<Response> handle(const ServerState& server, ProxyContext context, Route route,
                                 std::string operation, Headers headers, BodyText text) {
  JsonBody body =
      text ? parse_json_body(*text) : JsonBody(std::unexpected(std::move(text.error())));
  // Only the parsed form is needed from here on. (Assigning an empty text
  // would keep the buffer: a string moved from an empty one keeps its own.)
  if (text) std::string().swap(*text);
  asio::awaitable<Response> handler =
      server.post_handler
          ? server.post_handler(std::move(context), std::move(headers), std::move(body))
      : route == Route::gemini
          ? gemini(std::move(context), std::move(operation), std::move(headers), std::move(body))
      : route == Route::chat_completions
          ? chat_completions(std::move(context), std::move(headers), std::move(body))
      : route == Route::responses
          ? responses(std::move(context), std::move(headers), std::move(body))
          : messages(std::move(context), std::move(headers), std::move(body));
  // The handler has the document now; what was moved from still holds its arena.
  release(body);
  co_return co_await answer_or_500(std::move(handler));
}

// The layers, outermost first: the framing and duplicate-field checks, the
// Host and Origin checks, the cross-origin preflight, the pause switch, the
// route table with its default answers, the body reader and the handler.
asio::awaitable<Response> dispatch(ServerState& server, Connection& connection,
                                   beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& head,
                                   const Headers& headers, Exchange& exchange) {
  const auto& req = head.get();
  if (auto refusal = malformed_head(headers)) co_return std::move(*refusal);
  const std::string* host = headers.find("host");
  const std::string* origin = headers.find("origin");
  if (!host || !is_own_host(*host, server.port)) co_return foreign_host_response();
  if (origin && !is_allowed_origin(*origin)) co_return foreign_origin_response();
  if (req.method() == http::verb::options) co_return preflight_response(origin);
  if (req.method() == http::verb::post && server.paused->load(std::memory_order_seq_cst)) {
    co_return paused_response();
  }

  RouteMatch match = match_route(req.method_string(), req.target());
  Response response;
  switch (match.kind) {
    case RouteMatch::Kind::no_path:
      response.status = 404;
      co_return response;
    case RouteMatch::Kind::wrong_method:
      response.status = 405;
      response.headers.add("allow", std::string(match.allow));
      co_return response;
    case RouteMatch::Kind::bad_path:
      co_return text_response(400, "Invalid URL: the path is not valid UTF-8");
    case RouteMatch::Kind::matched:
      break;
  }
  if (match.route == Route::health) co_return health(server.context);
  if (match.route == Route::model_catalog) co_return model_catalog(server.context, headers);

  BodyText text = co_await read_body(connection, server.limits, buffer, head, headers);
  if (text) exchange.body_read = true;
  connection.receiving_since.store(0, std::memory_order_relaxed);
  if (!connection.socket.is_open()) {
    // Closed for want of progress, or to make room while the last of the
    // request was already on its way in: nobody is left to answer, so the
    // request is not served.
    exchange.client_gone = true;
    co_return Response();
  }
  exchange.body_bytes = text ? text->size() : 0;
  const bool heavy = exchange.body_bytes >= server.limits.heavy_body_bytes;
  LargeRequestSlot large;
  if (heavy) {
    auto [refused] = co_await large_requests().async_send(error_code(), kAwait);
    large.held = !refused;
  }
  ProxyContext context = server.context;
  // Its answer is handled where the request runs, under the slot it holds.
  if (heavy) context.heavy = nullptr;
  asio::awaitable<Response> task = handle(server, std::move(context), match.route,
                                          std::move(match.operation), headers, std::move(text));
  // A large body's parsing and conversion run off this thread, so that the
  // other connections it serves are not held up meanwhile.
  if (heavy) task = off_io_thread(std::move(task));
  // An agent that goes away while its request is served cancels the
  // handler, and with it any upstream transfer.
  DisconnectWatch watch(connection);
  Response answer = co_await std::move(task);
  watch.stop();
  if (watch.gone()) {
    exchange.client_gone = true;
    co_await asio::this_coro::reset_cancellation_state();
    co_return Response();
  }
  co_return answer;
}

// Closes the sending side after an answer given without reading the
// request's body, and drops what still arrives of it for a while.
asio::awaitable<void> linger_close(Connection& connection) {
  tcp::socket& socket = connection.socket;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), kLingerTime);
  auto drain = [](tcp::socket& s) -> asio::awaitable<void> {
    std::array<char, 16 * 1024> scratch;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) co_return;
      total += n;
    }
  };
  co_await (drain(socket) || deadline.async_wait(kAwait));
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection,
                                       ServerState& server) {
  tcp::socket& socket = connection->socket;
  const ConnectionLimits& limits = server.limits;
  EndWatch end_watch{*connection};
  // The first request's head is due within the head time of the accept.
  connection->arm(limits.head);
  asio::co_spawn(socket.get_executor(), watch_deadlines(connection, server.tick), asio::detached);
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    connection->idle = true;
    if (server.stopping) break;
    if (!first) {
      connection->receiving_since.store(Clock::now().time_since_epoch().count(),
                                        std::memory_order_relaxed);
      if (buffer.size() == 0) {
        // A kept-alive connection: the next request's first bytes may take
        // the keep-alive time, the rest of its head the head time.
        connection->arm(limits.keep_alive_idle);
        auto [wait_ec, got] = co_await socket.async_read_some(
            buffer.prepare(beast::read_size(buffer, 64 * 1024)), kAwait);
        if (wait_ec) break;
        buffer.commit(got);
      }
      connection->arm(limits.head);
    }
    first = false;
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);  // the body reader applies the limit
    auto [ec, n] = co_await http::async_read_header(socket, buffer, head, kAwait);
    connection->disarm();
    connection->idle = false;
    if (ec || head.is_done()) connection->receiving_since.store(0, std::memory_order_relaxed);
    if (ec) {
      if (is_client_gone(ec)) break;
      Response refusal;
      refusal.status = ec == http::error::header_limit ? 431 : 400;
      bool keep_alive = false;
      co_await write_answer(*connection, limits, refusal, 11, keep_alive, false);
      break;
    }

    const auto& req = head.get();
    const unsigned version = req.version();
    const bool head_only = req.method() == http::verb::head;
    const bool wants_keep_alive = req.keep_alive();
    Headers headers = request_headers(req);
    Exchange exchange;
    exchange.body_read = head.is_done();

    Response response = co_await dispatch(server, *connection, buffer, head, headers, exchange);
    connection->receiving_since.store(0, std::memory_order_relaxed);
    if (exchange.client_gone) break;
    add_cross_origin_headers(response, headers.find("origin"));

    bool keep_alive = wants_keep_alive && exchange.body_read && !server.stopping;
    bool written =
        co_await write_answer(*connection, limits, response, version, keep_alive, head_only);
    trim_after_request(exchange.body_bytes, server.answered);
    if (!written) break;
    if (!keep_alive) {
      if (!exchange.body_read) co_await linger_close(*connection);
      break;
    }
  }
  connection->leaving.store(true, std::memory_order_relaxed);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace vantrel::proxy::detail
