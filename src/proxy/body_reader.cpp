#include "proxy/body_reader.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string_view>

#include "proxy/answer_writer.hpp"

namespace vantrel::proxy::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// A body of known length gets this much room at first, and four times as
// much each time it fills up, up to its length.
constexpr std::size_t kFirstBodyRead = 64 * 1024;

// The body-progress deadline of a connection: armed when made, again each
// time another `body_progress_bytes` have arrived, and lifted when dropped.
class BodyProgress {
 public:
  BodyProgress(Connection& connection, const ConnectionLimits& limits)
      : connection_(connection), limits_(limits) {
    connection_.arm(limits_.body_progress);
  }
  BodyProgress(const BodyProgress&) = delete;
  BodyProgress& operator=(const BodyProgress&) = delete;
  ~BodyProgress() { connection_.disarm(); }

  void arrived(std::size_t bytes) {
    since_armed_ += bytes;
    if (since_armed_ < limits_.body_progress_bytes) return;
    since_armed_ = 0;
    connection_.arm(limits_.body_progress);
  }

 private:
  Connection& connection_;
  const ConnectionLimits& limits_;
  std::size_t since_armed_ = 0;
};

}  // namespace

asio::awaitable<BodyText> read_body(Connection& connection, const ConnectionLimits& limits,
                                    beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& head,
                                    const Headers& headers) {
  const std::string* content_type = headers.find("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    co_return std::unexpected(missing_json_content_type());
  }
  if (auto length = head.content_length(); length && *length > kBodyLimit) {
    co_return std::unexpected(body_too_large());
  }
  const std::string* expect = headers.find("expect");
  if (!head.is_done() && expect && iequals(*expect, "100-continue") && head.get().version() >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec = co_await send_bytes(connection, limits, kContinue);
    if (ec) co_return std::unexpected(body_unreadable(ec.message()));
  }
  if (auto length = head.content_length(); length && !head.is_done() && !head.chunked()) {
    // A body of known length is read straight into its string: a few large
    // reads instead of the parser's many small ones, which for the bodies
    // of coding agents (hundreds of kilobytes) cost more than parsing them.
    // The string grows as the bytes arrive, so that a declared length
    // reserves at most four times what the agent has sent; the room is
    // not zeroed first, as the reads write every byte of it that is kept.
    const std::size_t total = static_cast<std::size_t>(*length);
    const std::size_t buffered = std::min<std::size_t>(buffer.size(), total);
    // (The size is the one asked for: libstdc++ 12 hands the operation
    // the new capacity instead.)
    const auto grow = [](std::string& text, std::size_t size) {
      text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    };
    std::string body;
    grow(body, std::min(total, std::max<std::size_t>(buffered, kFirstBodyRead)));
    asio::buffer_copy(asio::buffer(body.data(), buffered), buffer.data());
    buffer.consume(buffered);
    std::size_t got = buffered;
    BodyProgress progress(connection, limits);
    while (got < total) {
      if (got == body.size()) grow(body, std::min(total, body.size() * 4));
      auto [ec, n] = co_await connection.socket.async_read_some(
          asio::buffer(body.data() + got, body.size() - got), kAwait);
      if (ec) co_return std::unexpected(body_unreadable(ec.message()));
      got += n;
      progress.arrived(n);
    }
    co_return body;
  }
  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(kBodyLimit);
  BodyProgress progress(connection, limits);
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(connection.socket, buffer, parser, kAwait);
    if (ec) {
      if (ec == http::error::body_limit) co_return std::unexpected(body_too_large());
      co_return std::unexpected(body_unreadable(ec.message()));
    }
    progress.arrived(n);
  }
  co_return std::move(parser.get().body());
}

}  // namespace vantrel::proxy::detail
