// What the gateway's HTTP server adds to a request on loopback.
//
// A gateway runs in this process on a free port, on two io_context threads,
// with a configuration store in a temporary home. One client thread sends
// requests over one kept-alive connection and times each round trip:
//   - GET /health (reads a configuration copy, writes a small JSON answer);
//   - POST /v1/chat/completions with a small JSON body, answered at once by a
//     handler that stands in for forwarding (body read and parsed, answer
//     written), so only the server's own work is measured.
// The same client against a bare loopback responder (reads a request head,
// writes a fixed answer) gives the floor of the machine's loopback round
// trip; the difference is what the server adds. A last run drives 8
// connections at once for throughput.
//
// Usage: bench_gateway_server [requests per run, default 20000]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "config/store.hpp"
#include "proxy/http_client.hpp"
#include "proxy/proxy.hpp"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

struct Stats {
  double p50 = 0, p99 = 0, mean = 0;
};

Stats summarize(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  Stats s;
  s.p50 = micros[micros.size() / 2];
  s.p99 = micros[micros.size() * 99 / 100];
  s.mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
  return s;
}

// Round trips of `request` on one kept-alive connection, in microseconds.
std::vector<double> round_trips(std::uint16_t port, const std::string& request, int count) {
  testing::HttpConnection connection(port);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int k = 0; k < count + count / 10; ++k) {
    auto begin = Clock::now();
    if (!connection.send(request)) break;
    auto answer = connection.read_answer();
    if (!answer || answer->status != 200) {
      fmt::print(stderr, "request failed\n");
      std::exit(1);
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
    if (k >= count / 10) micros.push_back(us);  // the first tenth warms up
  }
  return micros;
}

// A bare loopback responder: for each request head it reads, it writes a
// fixed answer. Serves one connection, then ends.
class BareResponder {
 public:
  BareResponder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BareResponder() {
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static const std::string kAnswer =
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nContent-Length: "
        "11\r\n\r\n{\"ok\":true}";
    std::string pending;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        // Requests here carry at most a small body; skip it by its length.
        std::size_t body = 0;
        if (auto cl = pending.find("Content-Length: "); cl != std::string::npos && cl < end) {
          body = std::stoul(pending.substr(cl + 16));
        }
        if (pending.size() < end + 4 + body) break;
        pending.erase(0, end + 4 + body);
        ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

boost::asio::awaitable<proxy::Response> answer_at_once(proxy::JsonBody body) {
  boost::json::object answer;
  answer["ok"] = body.has_value();
  co_return proxy::json_response(200, answer);
}

void print_row(std::string_view name, const Stats& s, const Stats& floor) {
  fmt::print("{:<34} {:>9.1f} {:>9.1f} {:>9.1f} {:>12.1f}\n", name, s.p50, s.p99, s.mean,
             s.p50 - floor.p50);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;

  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path home = pattern;
  auto store = config::ConfigStore::open(home / ".vantrel" / "vantrel.db");
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().chain());
    return 1;
  }
  (void)(*store)->update([](config::AppConfig& c) { c.port = 0; });

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int k = 0; k < 2; ++k) workers.emplace_back([&io] { io.run(); });

  proxy::StartOptions options;
  options.post_handler = [](proxy::ProxyContext, proxy::Headers, proxy::JsonBody body) {
    return answer_at_once(std::move(body));
  };
  auto gateway = proxy::start(io, *store, std::move(options));
  if (!gateway) {
    fmt::print(stderr, "{}\n", gateway.error().chain());
    return 1;
  }
  const std::uint16_t port = gateway->port;

  const std::string small_body =
      R"({"model":"vantrel/auto","messages":[{"role":"user","content":"Write a function that reverses a string."}],"stream":false})";
  const std::string health = testing::http_request("GET", "/health", port);
  const std::string post = testing::http_request("POST", "/v1/chat/completions", port,
                                                 "Content-Type: application/json\r\n", small_body);

  Stats floor;
  {
    BareResponder bare;
    floor = summarize(
        round_trips(bare.port(), testing::http_request("GET", "/health", bare.port()), count));
  }
  Stats health_stats = summarize(round_trips(port, health, count));
  Stats post_stats = summarize(round_trips(port, post, count));

  fmt::print("round trip on loopback, one kept-alive connection, {} requests (microseconds)\n",
             count);
  fmt::print("{:<34} {:>9} {:>9} {:>9} {:>12}\n", "", "p50", "p99", "mean", "added (p50)");
  print_row("bare loopback responder", floor, floor);
  print_row("GET /health", health_stats, floor);
  print_row("POST answered by a handler at once", post_stats, floor);

  // Throughput: 8 connections, each sending `count / 8` POSTs back to back.
  const int connections = 8;
  std::atomic<int> done{0};
  auto begin = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back(
        [&] { done += static_cast<int>(round_trips(port, post, count / connections).size()); });
  }
  for (auto& client : clients) client.join();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  fmt::print("throughput, {} connections: {:.0f} POST requests per second\n", connections,
             done.load() / seconds);

  boost::asio::co_spawn(io, std::move(*gateway).stop(), boost::asio::use_future).get();
  work.reset();
  io.stop();
  for (auto& worker : workers) worker.join();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
