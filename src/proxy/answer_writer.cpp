#include "proxy/answer_writer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proxy/connection.hpp"

namespace vantrel::proxy::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Statuses the HTTP library has no reason phrase for (an upstream's 529,
// say) get a neutral one instead of the library's placeholder.
template <class Message>
void set_status(Message& message, unsigned status) {
  message.result(status);
  if (http::int_to_status(status) == http::status::unknown) message.reason("Unknown");
}

// The status line and header fields of `message`, as they go on the wire.
std::string head_text(const http::response<http::empty_body>& message) {
  std::string head;
  head.reserve(256);
  const unsigned version = message.version();
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10 % 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  char status[8];
  head.append(status, std::to_chars(status, status + sizeof status, message.result_int()).ptr);
  head += ' ';
  head += message.reason();
  head += "\r\n";
  for (const auto& field : message) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Writes all of `buffers`; each write must see the agent accept bytes
// within `progress`.
template <class Buffers>
asio::awaitable<error_code> send(Connection& connection, Clock::duration progress,
                                 const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  error_code ec;
  while (beast::buffer_bytes(rest) != 0) {
    connection.arm(progress);
    auto [write_ec, n] = co_await connection.socket.async_write_some(rest, kAwait);
    if (write_ec) {
      ec = write_ec;
      break;
    }
    rest.consume(n);
  }
  connection.disarm();
  co_return ec;
}

// Sends the body's next piece, framed as a chunk when `chunked`, in the
// same write as `prefix` (the head, when it goes out with the first piece).
asio::awaitable<error_code> send_piece(Connection& connection, Clock::duration progress,
                                       std::string_view prefix, std::string_view data,
                                       bool chunked) {
  if (chunked) {
    co_return co_await send(
        connection, progress,
        beast::buffers_cat(asio::buffer(prefix), http::make_chunk(asio::buffer(data))));
  }
  co_return co_await send(connection, progress,
                          beast::buffers_cat(asio::buffer(prefix), asio::buffer(data)));
}

// The body of a streamed answer after its first piece: true once it was
// sent whole, false when it could not be. With `at_hand_only` it stops
// (nothing) at the first piece that would have to be waited for.
asio::awaitable<std::optional<bool>> stream_rest(Connection& connection, Clock::duration progress,
                                                 BodyStream& stream,
                                                 std::optional<std::uint64_t> size,
                                                 std::uint64_t& sent, bool chunked,
                                                 bool at_hand_only) {
  for (;;) {
    if (at_hand_only && !stream.ready()) co_return std::nullopt;
    Result<std::optional<std::string>> chunk = co_await stream.next();
    if (!chunk) co_return false;
    if (!*chunk) co_return true;
    const std::string& data = **chunk;
    if (size && sent + data.size() > *size) co_return false;
    sent += data.size();
    if (co_await send_piece(connection, progress, {}, data, chunked)) co_return false;
  }
}

template <class Serializer>
asio::awaitable<error_code> send_message(Connection& connection, Clock::duration progress,
                                         Serializer& serializer, bool head_only) {
  if (head_only) serializer.split(true);
  error_code ec;
  while (head_only ? !serializer.is_header_done() : !serializer.is_done()) {
    connection.arm(progress);
    auto [write_ec, n] = co_await http::async_write_some(connection.socket, serializer, kAwait);
    if (write_ec) {
      ec = write_ec;
      break;
    }
  }
  connection.disarm();
  co_return ec;
}

}  // namespace

asio::awaitable<error_code> send_bytes(Connection& connection, const ConnectionLimits& limits,
                                       std::string_view bytes) {
  co_return co_await send(connection, limits.write_progress, asio::buffer(bytes));
}

asio::awaitable<bool> write_answer(Connection& connection, const ConnectionLimits& limits,
                                   Response& response, unsigned version, bool& keep_alive,
                                   bool head_only) {
  const Clock::duration progress = limits.write_progress;
  if (!response.stream) {
    http::response<http::string_body> message;
    message.version(version);
    set_status(message, response.status);
    for (const auto& field : response.headers) message.insert(field.name, field.value);
    message.body() = std::move(response.body);
    message.keep_alive(keep_alive);
    message.prepare_payload();
    http::response_serializer<http::string_body> serializer(message);
    error_code ec = co_await send_message(connection, progress, serializer, head_only);
    co_return !ec;
  }

  // A streamed body: the stream is dropped as soon as the answer is over,
  // whether it ended, failed or the agent went away.
  std::unique_ptr<BodyStream> stream = std::move(response.stream);
  http::response<http::empty_body> message;
  message.version(version);
  set_status(message, response.status);
  for (const auto& field : response.headers) message.insert(field.name, field.value);
  const std::optional<std::uint64_t> size = stream->size();
  const bool chunked = !size && version >= 11;
  if (size) {
    message.content_length(*size);
  } else if (chunked) {
    message.chunked(true);
  } else {
    keep_alive = false;  // an HTTP/1.0 agent reads the body up to the close
  }
  message.keep_alive(keep_alive);
  if (head_only) {
    http::response_serializer<http::empty_body> serializer(message);
    error_code head_ec = co_await send_message(connection, progress, serializer, true);
    co_return !head_ec;
  }

  // When the first chunk is already at hand (a whole answer, or an upstream
  // that sent its head and first event together), it goes out with the head
  // in one write: the agent then reads the answer's start at once instead
  // of in two rounds. Otherwise the head goes alone, so that the agent sees
  // it while the body is still on its way.
  std::string head = head_text(message);
  std::uint64_t sent = 0;
  bool ended = false;  // the body ended with the head's write
  if (stream->ready()) {
    Result<std::optional<std::string>> first = co_await stream->next();
    if (!first) co_return false;
    if (!*first) {
      error_code ec = co_await send(connection, progress, asio::buffer(head));
      if (ec) co_return false;
      ended = true;
    } else {
      const std::string& data = **first;
      if (size && data.size() > *size) co_return false;
      sent = data.size();
      if (co_await send_piece(connection, progress, head, data, chunked)) co_return false;
    }
  } else {
    error_code head_ec = co_await send(connection, progress, asio::buffer(head));
    if (head_ec) co_return false;
  }

  if (!ended) {
    // What is at hand already (most often the end of a whole answer) needs
    // no watch: only a wait for more does.
    std::optional<bool> complete =
        co_await stream_rest(connection, progress, *stream, size, sent, chunked, true);
    if (complete && !*complete) co_return false;
    ended = complete.has_value();
  }
  if (!ended) {
    // An agent that goes away mid-stream ends the upstream's transfer too.
    DisconnectWatch watch(connection);
    std::optional<bool> complete;
    try {
      complete = co_await stream_rest(connection, progress, *stream, size, sent, chunked, false);
    } catch (const boost::system::system_error& e) {
      // After a departure every wait ends at once with this error.
      if (!watch.gone() || e.code() != asio::error::operation_aborted) throw;
    }
    watch.stop();
    if (watch.gone()) {
      co_await asio::this_coro::reset_cancellation_state();
      co_return false;
    }
    if (!complete || !*complete) co_return false;
  }
  stream.reset();
  if (size && sent != *size) co_return false;
  if (chunked) {
    error_code ec = co_await send(connection, progress, http::make_chunk_last());
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace vantrel::proxy::detail
