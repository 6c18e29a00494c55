// bench_upstream: a fast fake model provider on 127.0.0.1 for the benchmarks.
//
// It answers POSTs to any path ending in "/chat/completions", "/responses"
// or "/messages" with a prepared answer of that protocol: one JSON body, or
// an event stream when the request body holds "stream":true. Any GET is
// answered with a small JSON body, except GET /bench/stats, which reports
// the requests served so far. Keep-alive, Content-Length or chunked request
// bodies, "Expect: 100-continue".
//
// Requests are not parsed as JSON and nothing is recorded, so its cost per
// request is a few microseconds: whatever the gateway adds stands out
// against it.
//
// Usage: bench_upstream [--port N] [--threads N] [--delay-ms D]
//                       [--events N] [--event-gap-us G]
//   --delay-ms      wait this long before the answer's head (default 0)
//   --events        events of a stream, framing included (default 500)
//   --event-gap-us  pause between stream events (default 0: after the
//                   first event, the rest is written at once)
// Prints "bench upstream listening on http://127.0.0.1:{port}" once ready;
// serves until SIGINT or SIGTERM.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "upstream_answers.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace vantrel::bench;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Request heads and bodies beyond this are refused by closing the connection.
constexpr std::size_t kMaxRequest = 64 * 1024 * 1024;

struct Options {
  std::uint16_t port = 0;
  unsigned threads = 2;
  std::chrono::microseconds delay{0};
  std::size_t events = 500;
  std::chrono::microseconds event_gap{0};
};

struct Counters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> by_wire[3] = {0, 0, 0};
  std::atomic<std::uint64_t> streams{0};
  std::atomic<std::uint64_t> body_bytes{0};
};

struct Shared {
  Options options;
  Answers answers;
  Counters counters;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool icontains(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t k = 0; k + word.size() <= text.size(); ++k) {
    if (iequals(text.substr(k, word.size()), word)) return true;
  }
  return false;
}

// What the head of one request says about its framing.
// Owns its texts: the read buffer they came from grows while the body is read.
struct Head {
  std::string method;
  std::string target;
  std::optional<std::size_t> length;
  bool chunked = false;
  bool expect_continue = false;
  bool close = false;
};

std::optional<Head> parse_head(std::string_view head) {
  Head h;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view field = head.substr(pos, next - pos);
    pos = next + 2;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (iequals(name, "content-length")) {
      h.length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (iequals(name, "transfer-encoding")) {
      h.chunked = icontains(value, "chunked");
    } else if (iequals(name, "expect")) {
      h.expect_continue = icontains(value, "100-continue");
    } else if (iequals(name, "connection")) {
      h.close = icontains(value, "close");
    }
  }
  return h;
}

// Decodes a chunked body at the start of `data`: the number of bytes it
// takes when complete (the body appended to `body`), none while incomplete,
// or npos when malformed.
std::optional<std::size_t> decode_chunked(std::string_view data, std::string& body) {
  std::size_t pos = 0;
  std::string decoded;
  for (;;) {
    std::size_t crlf = data.find("\r\n", pos);
    if (crlf == std::string_view::npos) return std::nullopt;
    char* end = nullptr;
    std::string size_text(data.substr(pos, crlf - pos));
    unsigned long long size = std::strtoull(size_text.c_str(), &end, 16);
    if (end == size_text.c_str()) return std::string::npos;
    pos = crlf + 2;
    if (size == 0) {
      // Trailer fields, then an empty line.
      for (;;) {
        std::size_t line = data.find("\r\n", pos);
        if (line == std::string_view::npos) return std::nullopt;
        bool empty = line == pos;
        pos = line + 2;
        if (empty) break;
      }
      body += decoded;
      return pos;
    }
    if (data.size() < pos + size + 2) return std::nullopt;
    decoded.append(data.substr(pos, size));
    pos += size + 2;
  }
}

bool asks_for_stream(std::string_view body) {
  return body.find(R"("stream":true)") != std::string_view::npos ||
         body.find(R"("stream": true)") != std::string_view::npos;
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return !ec;
}

asio::awaitable<bool> answer(tcp::socket& socket, Shared& shared, const Head& head,
                             std::string_view body) {
  const Options& options = shared.options;
  if (head.method == "GET") {
    if (head.target == "/bench/stats") {
      const Counters& c = shared.counters;
      std::string json = fmt::format(
          R"({{"requests":{},"chat":{},"responses":{},"messages":{},"streams":{},"body_bytes":{}}})",
          c.requests.load(), c.by_wire[0].load(), c.by_wire[1].load(), c.by_wire[2].load(),
          c.streams.load(), c.body_bytes.load());
      const std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
          json.size(), json);
      co_return co_await write_all(socket, reply);
    }
    co_return co_await write_all(socket, shared.answers.health);
  }
  if (head.method != "POST") co_return co_await write_all(socket, shared.answers.not_found);

  const Wire wire = wire_of_path(head.target);
  const bool stream = asks_for_stream(body);
  shared.counters.requests.fetch_add(1, std::memory_order_relaxed);
  shared.counters.by_wire[static_cast<int>(wire)].fetch_add(1, std::memory_order_relaxed);
  shared.counters.body_bytes.fetch_add(body.size(), std::memory_order_relaxed);
  if (stream) shared.counters.streams.fetch_add(1, std::memory_order_relaxed);

  if (options.delay.count() > 0) {
    asio::steady_timer timer(socket.get_executor(), options.delay);
    co_await timer.async_wait(kTuple);
  }
  if (!stream) co_return co_await write_all(socket, shared.answers.json[static_cast<int>(wire)]);

  const StreamAnswer& events = shared.answers.stream[static_cast<int>(wire)];
  if (!co_await write_all(socket, events.first)) co_return false;
  if (options.event_gap.count() == 0) co_return co_await write_all(socket, events.rest);
  asio::steady_timer gap(socket.get_executor());
  for (const std::string& event : events.events) {
    gap.expires_after(options.event_gap);
    co_await gap.async_wait(kTuple);
    if (!co_await write_all(socket, event)) co_return false;
  }
  co_return co_await write_all(socket, "0\r\n\r\n");
}

asio::awaitable<void> serve(tcp::socket socket, Shared& shared) {
  socket.set_option(tcp::no_delay(true));
  std::string in;
  in.reserve(256 * 1024);
  std::vector<char> scratch(256 * 1024);
  std::string chunked_body;

  // Reads more bytes into `in`; false at the end of the connection.
  auto fill = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec || n == 0) co_return false;
    in.append(scratch.data(), n);
    co_return in.size() <= kMaxRequest;
  };

  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await fill()) co_return;
    }
    auto head = parse_head(std::string_view(in).substr(0, head_end + 2));
    if (!head) co_return;
    const std::size_t body_start = head_end + 4;
    const bool has_body = head->chunked || head->length.value_or(0) > 0;
    if (head->expect_continue && has_body && in.size() == body_start) {
      if (!co_await write_all(socket, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    }

    std::string_view body;
    std::size_t consumed;
    if (head->chunked) {
      chunked_body.clear();
      std::optional<std::size_t> used;
      while (!(used = decode_chunked(std::string_view(in).substr(body_start), chunked_body))) {
        if (!co_await fill()) co_return;
      }
      if (*used == std::string::npos) co_return;
      body = chunked_body;
      consumed = body_start + *used;
    } else {
      const std::size_t length = head->length.value_or(0);
      if (length > kMaxRequest) co_return;
      while (in.size() < body_start + length) {
        if (!co_await fill()) co_return;
      }
      body = std::string_view(in).substr(body_start, length);
      consumed = body_start + length;
    }

    const bool close = head->close;
    if (!co_await answer(socket, shared, *head, body)) co_return;
    in.erase(0, consumed);
    if (close) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Shared& shared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), shared), asio::detached);
  }
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (k + 1 >= argc) return std::nullopt;
    const char* value = argv[++k];
    if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::atoi(value));
    } else if (arg == "--threads") {
      options.threads = static_cast<unsigned>(std::clamp(std::atoi(value), 1, 64));
    } else if (arg == "--delay-ms") {
      options.delay = std::chrono::microseconds(static_cast<long>(std::atof(value) * 1000.0));
    } else if (arg == "--events") {
      options.events = static_cast<std::size_t>(std::max(8, std::atoi(value)));
    } else if (arg == "--event-gap-us") {
      options.event_gap = std::chrono::microseconds(std::max(0, std::atoi(value)));
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: bench_upstream [--port N] [--threads N] [--delay-ms D] [--events N] "
               "[--event-gap-us G]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  auto shared = std::make_unique<Shared>();
  shared->options = *options;
  shared->answers = build_answers(options->events);

  asio::io_context io(static_cast<int>(options->threads));
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options->port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "bench_upstream: {}\n", ec.message());
    return 1;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor, *shared), asio::detached);

  fmt::print("bench upstream listening on http://127.0.0.1:{}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (unsigned k = 1; k < options->threads; ++k) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return 0;
}
