/*
 * Drives a fixed set of connections against one port and gathers their latencies and error counts,
 * and also builds request texts, percentiles and merged results. `run_load` spawns one coroutine
 * per connection over a few single-threaded io_contexts. Each coroutine takes a request from the
 * shared `Run`, writes it, reads the answer by whichever framing its head announces, and records
 * the outcome in a `Tally` of its own. Only the `Run` is shared between threads, through an atomic
 * budget and a mutex for the first error. The tallies are read once the worker threads are joined.
 */
#include "load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace vantrel::bench {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Makes an awaited operation return its error code in a tuple instead of throwing, so a failed
// connect, send or read is a value the loop can count before it goes on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the connections of one run share: the request budget and the end.
struct Run {
  const LoadRequest* request = nullptr;
  std::atomic<std::uint64_t> left{0};  // requests not yet started (count mode)
  bool by_count = false;
  Clock::time_point start;
  Clock::time_point end;  // no request starts after it
  std::mutex mutex;       // guards `first_error`
  std::string first_error;

  // Claims the right to start one request. The deadline is checked first, so it also ends a run by
  // count whose budget is not used up.
  bool take() {
    if (Clock::now() >= end) return false;
    if (!by_count) return true;
    std::uint64_t n = left.load(std::memory_order_relaxed);
    while (n > 0) {
      // On failure the exchange reloads `n`, so the budget can't drop below zero. With 1 left and
      // two connections both reading 1, one stores 0 and the other sees 0 and stops. Relaxed order
      // is enough because no other data is published through the counter.
      if (left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void error(const std::string& what) {
    std::lock_guard lock(mutex);
    if (first_error.empty()) first_error = what;
  }
};

// The samples of one connection; merged when the run is over.
struct Tally {
  std::vector<double> first_byte_us;
  std::vector<double> total_us;
  std::uint64_t ok = 0;
  std::uint64_t errors = 0;
  std::uint64_t answered = 0;
};

double micros_since(Clock::time_point begin, Clock::time_point end) {
  return std::chrono::duration<double, std::micro>(end - begin).count();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because `tolower` is undefined for negative values other than
           // EOF, which a plain `char` can hold.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The head of one answer.
struct AnswerHead {
  unsigned status = 0;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool close = false;
};

// Expects the head without its closing empty line. In "HTTP/1.1 200 OK" the status is the three
// characters from offset 9, hence the minimum of 12.
std::optional<AnswerHead> parse_answer_head(std::string_view head) {
  AnswerHead h;
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return std::nullopt;
  h.status = static_cast<unsigned>(std::atoi(std::string(head.substr(9, 3)).c_str()));
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    pos += 2;
    std::size_t next = head.find("\r\n", pos);
    std::string_view field = head.substr(pos, next == std::string_view::npos ? next : next - pos);
    // Moved on before the colon check, so that skipping a line without a colon still advances the
    // loop. After the last field it becomes npos and ends it.
    pos = next;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (iequals(name, "content-length")) {
      h.length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (iequals(name, "transfer-encoding")) {
      h.chunked = value.find("chunked") != std::string_view::npos;
    } else if (iequals(name, "connection")) {
      h.close = value.find("close") != std::string_view::npos;
    }
  }
  return h;
}

// An incremental decoder of a chunked body: fed the bytes as they arrive,
// it appends the data to `body` and says when the last chunk has been seen.
class ChunkedDecoder {
 public:
  enum class Step { more, done, bad };

  // Consumes what it can from the front of `in`.
  Step feed(std::string& in, std::string& body) {
    // State and `left_` survive between calls, so input may be split anywhere. Given "5\r\nhe",
    // this appends "he" and keeps 3 bytes outstanding; a later "llo\r\n0\r\n\r\n" finishes the
    // body.
    std::size_t pos = 0;
    Step step = Step::more;
    for (;;) {
      if (state_ == State::size) {
        std::size_t crlf = in.find("\r\n", pos);
        if (crlf == std::string::npos) break;
        char* end = nullptr;
        const std::string line = in.substr(pos, crlf - pos);
        // Parsing stops at the first non-hex character, so an extension is ignored: "1a;x" gives
        // 26. A line with no digits at all is reported as bad.
        left_ = std::strtoull(line.c_str(), &end, 16);
        if (end == line.c_str()) {
          step = Step::bad;
          break;
        }
        pos = crlf + 2;
        // A chunk of size 0 has no data and no CRLF after it, so it goes straight to the trailer.
        state_ = left_ == 0 ? State::trailer : State::data;
      } else if (state_ == State::data) {
        const std::size_t n = std::min<std::uint64_t>(left_, in.size() - pos);
        body.append(in, pos, n);
        pos += n;
        left_ -= n;
        if (left_ > 0) break;
        state_ = State::data_end;
      } else if (state_ == State::data_end) {
        // Waits until both bytes of the CRLF are there; consuming one of them would leave the
        // other in front of the next size line.
        if (in.size() - pos < 2) break;
        pos += 2;
        state_ = State::size;
      } else {  // trailer fields until an empty line
        std::size_t crlf = in.find("\r\n", pos);
        if (crlf == std::string::npos) break;
        const bool empty = crlf == pos;
        pos = crlf + 2;
        if (empty) {
          step = Step::done;
          break;
        }
      }
    }
    // Erases once for all consumed input. Bytes behind the last chunk stay in `in`, as they belong
    // to whatever comes next on the connection.
    in.erase(0, pos);
    return step;
  }

 private:
  enum class State { size, data, data_end, trailer };
  State state_ = State::size;
  std::uint64_t left_ = 0;
};

// Runs requests one at a time until `take` refuses. `run` and `tally` are held by reference and
// must outlive the coroutine, which `run_load` ensures by joining its threads before they go away.
asio::awaitable<void> connection(Run& run, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), run.request->port);
  tcp::socket socket(executor);
  std::vector<char> scratch(256 * 1024);
  std::string in;  // received, not yet consumed
  std::string body;
  body.reserve(1024 * 1024);

  // Reads more bytes into `in`; an error code at the end of the connection.
  auto fill = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (!ec && n == 0) ec = asio::error::eof;
    if (!ec) in.append(scratch.data(), n);
    co_return ec;
  };
  // Closing the socket makes the next turn reconnect, and clearing `in` keeps the remains of a
  // broken answer from being read as the next head. The request taken for this turn is spent, not
  // retried.
  auto failed = [&](std::string what) {
    run.error(std::move(what));
    ++tally.errors;
    boost::system::error_code ignored;
    socket.close(ignored);
    in.clear();
  };

  while (run.take()) {
    if (!socket.is_open()) {
      auto [ec] = co_await socket.async_connect(target, kTuple);
      if (ec) {
        failed("connect: " + ec.message());
        continue;
      }
      socket.set_option(tcp::no_delay(true));
    }

    // Taken after any connect, so the time to set up a connection is not part of the samples.
    const Clock::time_point begin = Clock::now();
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(run.request->bytes), kTuple);
    if (write_ec) {
      failed("send: " + write_ec.message());
      continue;
    }

    boost::system::error_code ec;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if ((ec = co_await fill())) break;
    }
    if (ec) {
      failed("answer head: " + ec.message());
      continue;
    }
    auto head = parse_answer_head(std::string_view(in).substr(0, head_end));
    if (!head) {
      failed("answer head: not HTTP/1.x");
      continue;
    }
    in.erase(0, head_end + 4);

    body.clear();
    std::optional<Clock::time_point> first_byte;
    bool complete = false;
    if (head->chunked) {
      ChunkedDecoder decoder;
      for (;;) {
        // Decodes before reading, since body bytes may have arrived together with the head;
        // waiting first could block on a complete answer.
        auto step = decoder.feed(in, body);
        if (!first_byte && !body.empty()) first_byte = Clock::now();
        if (step == ChunkedDecoder::Step::done) {
          complete = true;
          break;
        }
        // A bad chunk leaves the loop without a read, so `ec` stays clear and the message below
        // falls back to "bad chunk".
        if (step == ChunkedDecoder::Step::bad || (ec = co_await fill())) break;
      }
    } else if (head->length) {
      for (;;) {
        if (!first_byte && !in.empty()) first_byte = Clock::now();
        if (in.size() >= *head->length) {
          body.assign(in, 0, *head->length);
          in.erase(0, *head->length);
          complete = true;
          break;
        }
        if ((ec = co_await fill())) break;
      }
    } else {
      // The body ends with the connection.
      while (!(ec = co_await fill())) {
        if (!first_byte) first_byte = Clock::now();
      }
      body = std::move(in);
      in.clear();
      head->close = true;
      // Here end of file is the regular end of the body; a reset, for example, still counts as a
      // failure.
      complete = ec == asio::error::eof;
    }
    const Clock::time_point end = Clock::now();
    if (!complete) {
      failed("answer body: " + (ec ? ec.message() : std::string("bad chunk")));
      continue;
    }
    // Counted before the status and text checks, so an answer can be both answered and an error.
    ++tally.answered;
    if (head->status != 200) {
      run.error(fmt::format("status {}: {}", head->status, body.substr(0, 300)));
      ++tally.errors;
    } else if (!run.request->expect.empty() &&
               body.find(run.request->expect) == std::string::npos) {
      run.error(fmt::format("answer without \"{}\": {}", run.request->expect,
                            body.size() > 300 ? body.substr(body.size() - 300) : body));
      ++tally.errors;
    } else {
      ++tally.ok;
      // Only successful answers give samples. An empty body has no first byte, so its end time
      // stands in.
      tally.first_byte_us.push_back(micros_since(begin, first_byte.value_or(end)));
      tally.total_us.push_back(micros_since(begin, end));
    }
    if (head->close) {
      boost::system::error_code ignored;
      socket.close(ignored);
      in.clear();
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

LoadResult run_load(const LoadRequest& request, const LoadOptions& options) {
  const unsigned connections = std::max(1u, options.connections);
  // No more threads than connections, so each context has work. With 5 connections on 2 threads,
  // the first context gets 0, 2 and 4, the second 1 and 3.
  const unsigned threads = std::clamp(options.threads, 1u, connections);
  Run run;
  run.request = &request;
  run.by_count = options.requests > 0;
  run.left = options.requests;
  run.start = Clock::now();
  // The limit only stops new requests, through `take`; it doesn't cancel one under way, so the
  // measured time can exceed it.
  const auto limit = run.by_count ? options.bound : std::min(options.duration, options.bound);
  run.end = run.start + limit;

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  // Sized in full up front, because the coroutines keep references to the elements and growth
  // would invalidate them.
  std::vector<Tally> tallies(connections);
  for (unsigned c = 0; c < connections; ++c) {
    // Spawned before the threads start, since `run()` returns as soon as its context has no work.
    asio::co_spawn(*contexts[c % threads], connection(run, tallies[c]), asio::detached);
  }
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back([&io = *contexts[t]] { io.run(); });
  for (auto& worker : workers) worker.join();

  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
  for (Tally& tally : tallies) {
    result.first_byte_us.insert(result.first_byte_us.end(), tally.first_byte_us.begin(),
                                tally.first_byte_us.end());
    result.total_us.insert(result.total_us.end(), tally.total_us.begin(), tally.total_us.end());
    result.ok += tally.ok;
    result.errors += tally.errors;
    result.answered += tally.answered;
  }
  result.first_error = run.first_error;
  return result;
}

std::string post_request(std::uint16_t port, std::string_view target, std::string_view headers,
                         std::string_view body) {
  // Nothing separates `headers` from Content-Length, so a last header line without its CRLF would
  // run into it.
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\n\r\n{}",
                     target, port, headers, body.size(), body);
}

std::string get_request(std::uint16_t port, std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // For 5 samples and 0.5, 2.5 rounds up to rank 3, the middle one. The clamp keeps a fraction of
  // 0 from giving rank 0 and an index below the start.
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}

// Adds the times up, as for runs made one after the other: 100 successes in 2 s and 200 in 2 s
// give a rate of 75 per second.
void merge(LoadResult& into, const LoadResult& from) {
  into.first_byte_us.insert(into.first_byte_us.end(), from.first_byte_us.begin(),
                            from.first_byte_us.end());
  into.total_us.insert(into.total_us.end(), from.total_us.begin(), from.total_us.end());
  into.ok += from.ok;
  into.errors += from.errors;
  into.answered += from.answered;
  into.seconds += from.seconds;
  if (into.first_error.empty()) into.first_error = from.first_error;
}

}  // namespace vantrel::bench
