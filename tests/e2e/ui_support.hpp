/*
 * Builds authorised requests for the UI server from the printed port and token, then turns the
 * replies into parsed JSON that tests can compare. A call goes from request text through one HTTP
 * exchange to a list of lines, of which the last holds the outcome that the ok and error readers
 * unpack. The event stream instead keeps its own blocking socket and undoes the chunked framing
 * itself, so a test can wait for one event at a time. Process output must yield the address before
 * either route can be used.
 */
#pragma once
// Driving `vantrel --serve-ui` over its HTTP contract: the printed address
// and token, calls whose answers are newline-delimited JSON, and the event
// stream read line by line as it arrives.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "e2e/vantrel_process.hpp"
#include "proxy/http_client.hpp"

namespace vantrel::testing {

struct UiAddress {
  std::uint16_t port = 0;
  std::string token;
};

// From the next "VANTREL_UI http://127.0.0.1:{port}/#token={token}" line.
inline std::optional<UiAddress> ui_address(VantrelProcess& process) {
  static const std::regex kLine(
      "VANTREL_UI http://127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]{64})\n");
  // The search resumes after the previous match, so calling this again after a restart yields the
  // new address, not the old one. The groups leave out the whole match: index 0 is the port and
  // index 1 the token.
  auto groups = process.wait_for_output(kLine);
  if (!groups) return std::nullopt;
  return UiAddress{static_cast<std::uint16_t>(std::stoi((*groups)[0])), (*groups)[1]};
}

// The answer's lines, each parsed.
inline std::vector<boost::json::value> answer_lines(const HttpAnswer& answer) {
  std::vector<boost::json::value> lines;
  std::size_t pos = 0;
  while (pos < answer.body.size()) {
    std::size_t end = answer.body.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "unterminated line: " << answer.body.substr(pos);
    if (end == std::string::npos) break;
    auto value = json::parse(std::string_view(answer.body).substr(pos, end - pos));
    EXPECT_TRUE(value) << answer.body;
    // A line that does not parse fails the test but is left out, so the result can be shorter than
    // the body's line count.
    if (value) lines.push_back(std::move(*value));
    pos = end + 1;
  }
  return lines;
}

// Gives the text without sending it, so a test can hold the call open on its own connection while
// it makes others, such as a cancel.
inline std::string ipc_request(const UiAddress& ui, std::string_view cmd, std::string_view args) {
  return http_request(
      "POST", fmt::format("/ipc/{}", cmd), ui.port,
      fmt::format("Authorization: Bearer {}\r\nContent-Type: application/json\r\n", ui.token),
      args);
}

// One call: the whole answer (it must be a 200 ending in one ok or error line).
inline std::optional<HttpAnswer> ipc_raw(const UiAddress& ui, std::string_view cmd,
                                         std::string_view args = "{}") {
  return http_exchange(ui.port, ipc_request(ui, cmd, args));
}

// The last line of a call's answer: {"ok": value} or {"error": "message"}.
inline boost::json::value ipc(const UiAddress& ui, std::string_view cmd,
                              std::string_view args = "{}") {
  auto answer = ipc_raw(ui, cmd, args);
  EXPECT_TRUE(answer);
  if (!answer) return nullptr;
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->header("content-type"), "application/x-ndjson");
  auto lines = answer_lines(*answer);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return nullptr;
  return lines.back();
}

// Records no failure itself: a line without an error becomes a text that shows the line, so the
// caller's comparison fails with a useful message.
inline std::string error_of(const boost::json::value& line) {
  if (!line.is_object() || !line.as_object().contains("error"))
    return "(no error: " + json::write(line) + ")";
  return std::string(line.at("error").as_string());
}

inline boost::json::value ok_of(const boost::json::value& line) {
  EXPECT_TRUE(line.is_object() && line.as_object().contains("ok")) << json::write(line);
  // The expectation above does not stop the test, so the shape is tested again before the member
  // is read.
  if (!line.is_object() || !line.as_object().contains("ok")) return nullptr;
  return line.at("ok");
}

// GET /ipc/events, read line by line.
class EventStream {
 public:
  explicit EventStream(const UiAddress& ui, int timeout_seconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ui.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit applies to each receive, not to the whole wait: data that trickles in can keep a
    // read going longer.
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = http_request("GET", "/ipc/events", ui.port,
                                             fmt::format("Authorization: Bearer {}\r\n", ui.token));
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return;
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    head_ = raw_.substr(0, end);
    // The last receive may have read past the head; what remains is the start of the chunked body.
    raw_.erase(0, end + 4);
  }
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  const std::string& head() const { return head_; }

  // The next line, parsed; none when the stream ended or the time-out passed.
  std::optional<boost::json::value> next() {
    for (;;) {
      if (auto nl = body_.find('\n'); nl != std::string::npos) {
        auto value = json::parse(std::string_view(body_).substr(0, nl));
        // The line is dropped before the parse result is checked, so a malformed line gives none
        // once and the next call moves on.
        body_.erase(0, nl + 1);
        if (!value) return std::nullopt;
        return std::move(*value);
      }
      // A chunk need not end on a line boundary, so chunks are added until a newline turns up.
      if (ended_ || !next_chunk()) return std::nullopt;
    }
  }

 private:
  bool fill() {
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero means the peer closed and a negative result an error or time-out; callers treat both
    // alike.
    if (n <= 0) return false;
    raw_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Moves one chunk of the chunked body into body_.
  bool next_chunk() {
    std::size_t crlf;
    while ((crlf = raw_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    const std::size_t size = std::stoul(raw_.substr(0, crlf), nullptr, 16);
    // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n", crlf is 1 and
    // size 5, so 10 bytes are needed and the data starts at 3. Nothing is removed before that, so
    // a call after a time-out resumes on the same chunk.
    while (raw_.size() < crlf + 2 + size + 2) {
      if (!fill()) return false;
    }
    body_ += raw_.substr(crlf + 2, size);
    raw_.erase(0, crlf + 2 + size + 2);
    // A chunk of size zero closes the body; later calls then return none without touching the
    // socket.
    if (size == 0) ended_ = true;
    return true;
  }

  int fd_ = -1;
  std::string head_;
  std::string raw_;
  std::string body_;
  bool ended_ = false;
};

}  // namespace vantrel::testing
