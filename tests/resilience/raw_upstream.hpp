#pragma once
// A loopback HTTP server that works on bytes: it records each request
// exactly as it arrived and answers with scripted raw bytes, so that tests
// can compare what clients write and feed them framing no well-behaved
// server would produce. Port 0; its threads stop when it is destroyed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

class RawUpstream {
 public:
  struct Step {
    std::string reply;    // written after the request was read
    bool close = false;   // then close the connection
    bool silent = false;  // close at once without answering
    bool early = false;   // answer as soon as the head arrived, then close
                          // without reading the body
  };
  // `script(n)`: what to do with the n-th request (0-based, all connections).
  // `ipv6`: listen on [::1] instead of 127.0.0.1 (throws where it cannot).
  explicit RawUpstream(std::function<Step(std::size_t)> script, bool ipv6 = false)
      : script_(std::move(script)), ipv6_(ipv6) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      len = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *addr;
    }
    listener_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (listener_ < 0 || ::bind(listener_, addr, len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, addr, &len) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~RawUpstream() {
    stop_ = true;
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return connections_; }

 private:
  // Waits until `fd` is readable or the server stops.
  bool wait_readable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void accept_loop() {
    while (wait_readable(listener_)) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string in;
    while (true) {
      auto end = in.find("\r\n\r\n");
      while (end == std::string::npos) {
        if (!read_more(fd, in)) return finish(fd);
        end = in.find("\r\n\r\n");
      }
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
      }
      Step step = script_(index);
      std::size_t length = step.early ? 0 : content_length(in.substr(0, end));
      while (in.size() < end + 4 + length) {
        if (!read_more(fd, in)) return finish(fd);
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(in.substr(0, end + 4 + length));
      }
      in.erase(0, end + 4 + length);
      if (step.silent) return finish(fd);
      for (std::size_t sent = 0; sent < step.reply.size();) {
        auto n = ::send(fd, step.reply.data() + sent, step.reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return finish(fd);
        sent += static_cast<std::size_t>(n);
      }
      if (step.close || step.early) return finish(fd);
    }
  }

  bool read_more(int fd, std::string& in) const {
    if (!wait_readable(fd)) return false;
    char buffer[65536];
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  static void finish(int fd) { ::close(fd); }

  static std::size_t content_length(std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  std::function<Step(std::size_t)> script_;
  bool ipv6_ = false;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread accept_thread_;
  std::vector<std::thread> threads_;  // a thread per connection; guarded by mutex_
};

}  // namespace vantrel::testing
