#pragma once
// A small blocking HTTP/1.1 client for black-box tests of the gateway: it
// sends exactly the bytes a test gives and reads back one answer, so tests
// can check status, header fields and body bytes, keep a connection alive,
// or leave a request unfinished. Loopback only; every read is bounded by a
// receive time-out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The value of the first field of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

class HttpConnection {
 public:
  // `receive_buffer`: when not 0, the socket's receive buffer size, so that
  // a test that stops reading makes the gateway's writes stall soon.
  explicit HttpConnection(std::uint16_t port, int timeout_seconds = 10, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads one answer; none when the connection closed or timed out first.
  // `head_only`: the answer to a HEAD request (no body follows).
  // `interim`: return a 100 Continue instead of skipping it.
  std::optional<HttpAnswer> read_answer(bool head_only = false, bool interim = false) {
    HttpAnswer answer;
    std::size_t end;
    for (;;) {
      end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (!fill()) return std::nullopt;
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    answer.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      answer.headers.emplace_back(std::move(name), std::move(value));
      pos = next + 2;
    }
    if (answer.status == 100)
      return interim ? std::optional<HttpAnswer>(answer) : read_answer(head_only);
    if (head_only) return answer;
    if (auto length = answer.header("content-length")) {
      std::size_t n = std::stoul(*length);
      while (pending_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      answer.body = pending_.substr(0, n);
      pending_.erase(0, n);
    } else if (answer.header("transfer-encoding") == "chunked") {
      for (;;) {
        std::size_t crlf;
        while ((crlf = pending_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        std::size_t size = std::stoul(pending_.substr(0, crlf), nullptr, 16);
        while (pending_.size() < crlf + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        answer.body += pending_.substr(crlf + 2, size);
        pending_.erase(0, crlf + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      while (fill()) {
      }
      answer.body = std::move(pending_);
      pending_.clear();
    }
    return answer;
  }

  // True when the server has closed the connection: a read sees its end.
  bool closed_by_peer() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0;
  }

  // True when the server has closed or reset the connection (whatever it
  // sent before is skipped); false when the receive time-out passed first.
  bool ended_by_peer() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      return errno == ECONNRESET || errno == EPIPE;
    }
  }

  // True when the server has sent anything not yet read, or closed the
  // connection; looks without waiting and consumes nothing.
  bool anything_arrived() {
    if (!pending_.empty()) return true;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }

  // Reads up to `limit` bytes as they come; fewer when the connection ends
  // or the receive time-out passes.
  std::string receive(std::size_t limit) {
    std::string data = std::move(pending_);
    pending_.clear();
    char buffer[65536];
    while (data.size() < limit) {
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit - data.size()), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  bool fill() {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// One request on a fresh connection ("Connection: close" is not added).
inline std::optional<HttpAnswer> http_exchange(std::uint16_t port, std::string_view request,
                                               bool head_only = false) {
  HttpConnection connection(port);
  if (!connection.connected() || !connection.send(request)) return std::nullopt;
  return connection.read_answer(head_only);
}

// A request text with Host 127.0.0.1:{port}, the given extra header lines
// (each ending in CRLF) and body with its content-length.
inline std::string http_request(std::string_view method, std::string_view target,
                                std::uint16_t port, std::string_view extra_headers = {},
                                std::string_view body = {}, bool with_length = true) {
  std::string text;
  text += method;
  text += ' ';
  text += target;
  text += " HTTP/1.1\r\nHost: 127.0.0.1:";
  text += std::to_string(port);
  text += "\r\n";
  text += extra_headers;
  if (with_length && (!body.empty() || method == "POST")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace vantrel::testing
