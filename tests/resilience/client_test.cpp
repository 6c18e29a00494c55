#include "resilience/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "resilience/async_run.hpp"
#include "resilience/send_and_read.hpp"
#include "resilience/transports.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::resilience {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::Read;
using testing::Reply;
using testing::run_async;
using testing::send_and_read;
using testing::Transport;

Request get(std::string url) {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

// Every case runs with transfers on the client's own thread, with transfers
// driven by the caller's io_context, and natively on a one-thread io_context
// as on the gateway's workers.
class ClientTest : public ::testing::TestWithParam<Transport> {
 protected:
  ClientTest() { testing::use_transport(io, GetParam()); }

  Client make(ClientOptions options = {}) {
    options.proxy.mode = ProxyMode::direct;
    auto c = Client::create(std::move(options));
    EXPECT_TRUE(c);
    return *c;
  }

  asio::io_context io;
  FakeUpstream upstream;
};

TEST_P(ClientTest, PostSendsOnlyTheCallersHeaders) {
  upstream.push(Reply::json(200, R"({"ok":true})"));
  Client client = make();
  Request request;
  request.url = upstream.url("/v1/chat/completions");
  request.headers = {{"content-type", "application/json"},
                     {"authorization", "Bearer sk-test-key"},
                     {"x-empty", ""}};
  request.body = std::string(2 << 20, 'x');  // large enough for libcurl to consider 100-continue

  auto read = run_async(io, send_and_read(client, request));
  ASSERT_FALSE(read.error) << read.error->message;
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body(), R"({"ok":true})");
  ASSERT_NE(find_header(read.headers, "CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*find_header(read.headers, "content-type"), "application/json");

  auto recorded = upstream.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/v1/chat/completions");
  EXPECT_EQ(recorded.body, request.body);
  EXPECT_EQ(recorded.header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(recorded.header("x-empty"), "");
  EXPECT_FALSE(recorded.header("accept-encoding"));
  EXPECT_FALSE(recorded.header("user-agent"));
  EXPECT_FALSE(recorded.header("expect"));
}

// Transfers reuse libcurl handles: nothing of one request (method, body,
// headers) may reach the next.
TEST_P(ClientTest, NothingOfOneTransferCarriesOverToTheNext) {
  for (int i = 0; i < 3; ++i) upstream.push(Reply::json(200, fmt::format(R"({{"n":{}}})", i)));
  Client client = make();
  Request put;
  put.method = "PUT";
  put.url = upstream.url("/first");
  put.headers = {{"x-first", "1"}, {"authorization", "Bearer sk-first"}};
  put.body = "first body";
  Request post;
  post.url = upstream.url("/third");
  post.body = "third";

  for (Request request : {put, get(upstream.url("/second")), post}) {
    auto read = run_async(io, send_and_read(client, std::move(request)));
    ASSERT_FALSE(read.error) << read.error->message;
    EXPECT_EQ(read.status, 200);
  }
  auto recorded = upstream.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].method, "PUT");
  EXPECT_EQ(recorded[0].body, "first body");
  EXPECT_EQ(recorded[1].method, "GET");
  EXPECT_EQ(recorded[1].body, "");
  EXPECT_EQ(recorded[2].method, "POST");
  EXPECT_EQ(recorded[2].body, "third");
  for (std::size_t i = 1; i < recorded.size(); ++i) {
    EXPECT_FALSE(recorded[i].header("x-first")) << i;
    EXPECT_FALSE(recorded[i].header("authorization")) << i;
  }
}

TEST_P(ClientTest, RedirectIsNotFollowed) {
  upstream.push(Reply::redirect(302, upstream.url("/elsewhere")));
  upstream.push(Reply::json(200, "{}"));
  Client client = make();
  auto read = run_async(io, send_and_read(client, get(upstream.url("/start"))));
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.status, 302);
  EXPECT_EQ(*find_header(read.headers, "location"), upstream.url("/elsewhere"));
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST_P(ClientTest, EventStreamArrivesChunkByChunkAndConnectionIsReused) {
  std::vector<std::string> events = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n",
                                     "data: [DONE]\n\n"};
  upstream.push(Reply::sse(events));
  upstream.push(Reply::sse(events));
  Client client = make();
  for (int round = 0; round < 2; ++round) {
    auto read = run_async(io, send_and_read(client, get(upstream.url("/stream"))));
    ASSERT_FALSE(read.error);
    EXPECT_EQ(read.body(), events[0] + events[1] + events[2]);
    EXPECT_EQ(*find_header(read.headers, "content-type"), "text/event-stream");
  }
  EXPECT_EQ(upstream.connections_accepted(), 1u);
  auto recorded = upstream.requests();
  EXPECT_EQ(recorded.at(1).connection, 1u);
}

TEST_P(ClientTest, FirstPieceOfABodyIsHandedOnAloneThenWhatWaitsTogether) {
  // The reader takes nothing until the whole stream has arrived: its first
  // chunk is still the first piece alone (a relay writes it at once), the
  // next one everything else.
  Reply reply = Reply::sse({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"});
  reply.hold_before = 1;
  upstream.push(reply);
  Client client = make();
  auto chunks = run_async(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto response = co_await client.send(get(upstream.url("/")));
    upstream.release();
    asio::steady_timer settle(co_await asio::this_coro::executor, 300ms);
    co_await settle.async_wait(asio::use_awaitable);
    std::vector<std::string> out;
    while (true) {
      auto chunk = co_await response->next_chunk();
      if (!chunk || !*chunk) break;
      out.push_back(std::move(**chunk));
    }
    co_return out;
  }());
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "data: 1\n\n");
  EXPECT_EQ(chunks[1], "data: 2\n\ndata: 3\n\n");
}

TEST_P(ClientTest, HostNameIsResolvedBeforeConnecting) {
  // A name, not an address: the resolver runs (in libcurl's own thread) and
  // its completion reaches whichever loop drives the transfer.
  upstream.push(Reply::json(200, "{}"));
  Client client = make();
  auto read = run_async(
      io, send_and_read(client, get(fmt::format("http://localhost:{}/named", upstream.port()))));
  ASSERT_FALSE(read.error) << read.error->message;
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(upstream.requests().at(0).target, "/named");
}

TEST_P(ClientTest, EndIsRepeatedAfterTheBody) {
  upstream.push(Reply::json(200, "{}"));
  Client client = make();
  auto ends = run_async(io, [&]() -> asio::awaitable<int> {
    auto response = co_await client.send(get(upstream.url("/")));
    int seen = 0;
    for (int i = 0; i < 3; ++i) {
      auto chunk = co_await response->next_chunk();
      if (chunk && !*chunk) ++seen;
    }
    co_return seen;
  }());
  EXPECT_EQ(ends, 2);
}

// What has arrived is taken without a wait, as a wait would give it: the
// body's bytes, then the end, repeated.
TEST_P(ClientTest, ArrivedBodyIsTakenWithoutAWait) {
  upstream.push(Reply::json(200, R"({"ok":true})"));
  Client client = make();
  auto taken = run_async(io, [&]() -> asio::awaitable<std::pair<std::string, int>> {
    auto response = co_await client.send(get(upstream.url("/")));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::string body;
    int ends = 0;
    while (ends < 2) {
      auto chunk = response->take_ready();
      if (!chunk) {
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
      if (!*chunk) break;
      if (**chunk) {
        body += ***chunk;
      } else {
        ++ends;
      }
    }
    co_return std::pair(body, ends);
  }());
  EXPECT_EQ(taken.first, R"({"ok":true})");
  EXPECT_EQ(taken.second, 2);
}

TEST_P(ClientTest, ConnectTimeoutFires) {
  testing::FullBacklogListener full;
  Client client = make({.connect_timeout = 1s, .proxy = {}, .stream_buffer_bytes = 64 << 10});
  auto read =
      run_async(io, send_and_read(client, get(fmt::format("http://127.0.0.1:{}/", full.port()))));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind, FailureKind::transport);
  EXPECT_NE(read.error->message.find("Timeout"), std::string::npos) << read.error->message;
}

TEST_P(ClientTest, RefusedConnectionIsATransportErrorWithoutCredentials) {
  testing::RefusingPort dead;
  Client client = make();
  auto read = run_async(
      io,
      send_and_read(client, get(fmt::format("http://alice:s3cret@127.0.0.1:{}/", dead.port()))));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind, FailureKind::transport);
  EXPECT_FALSE(read.error->message.empty());
  EXPECT_EQ(read.error->message.find("s3cret"), std::string::npos) << read.error->message;
  EXPECT_EQ(read.error->message.find("alice"), std::string::npos) << read.error->message;
}

TEST_P(ClientTest, HeadDeadlineEndsTheTransfer) {
  Reply held = Reply::json(200, "{}");
  held.hold_head = true;
  upstream.push(held);
  Client client = make();
  Request request = get(upstream.url("/slow"));
  request.deadline = std::chrono::steady_clock::now() + 200ms;
  auto read = run_async(io, send_and_read(client, request));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind, FailureKind::timed_out);
  upstream.release();
  EXPECT_TRUE(upstream.wait_for_closed(1));
}

TEST_P(ClientTest, IdleTimeoutAfterFirstChunk) {
  Reply stalled = Reply::sse({"data: 1\n\n", "data: 2\n\n"});
  stalled.hold_before = 1;
  upstream.push(stalled);
  Client client = make();
  auto read = run_async(io, send_and_read(client, get(upstream.url("/")), 200ms));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind, FailureKind::timed_out);
  EXPECT_EQ(read.chunks, std::vector<std::string>{"data: 1\n\n"});
  upstream.release();
  EXPECT_TRUE(upstream.wait_for_closed(1));
}

TEST_P(ClientTest, ResetMidBodyIsATransportErrorAfterTheDataSoFar) {
  Reply reset = Reply::sse({"data: 1\n\n"});
  reset.end = Reply::End::reset;
  upstream.push(reset);
  Client client = make();
  auto read = run_async(io, send_and_read(client, get(upstream.url("/"))));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind, FailureKind::transport);
  EXPECT_EQ(read.body(), "data: 1\n\n");
}

TEST_P(ClientTest, CancelledReadClosesTheUpstreamConnection) {
  Reply endless = Reply::sse({"data: 1\n\n"});
  endless.end = Reply::End::stall;
  upstream.push(endless);
  Client client = make();

  asio::cancellation_signal cancel;
  std::optional<ClientError> error;
  bool got_first = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto response = co_await client.send(get(upstream.url("/")));
        auto first = co_await response->next_chunk();
        got_first = first && *first;
        // The agent goes away while this read waits.
        asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
        auto next = co_await response->next_chunk();
        if (!next) error = next.error();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.run_for(30s);
  EXPECT_TRUE(got_first);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, FailureKind::cancelled);
  EXPECT_TRUE(upstream.wait_for_closed(1));
}

TEST_P(ClientTest, DroppedResponseClosesTheUpstreamConnection) {
  Reply endless = Reply::sse({"data: 1\n\n"});
  endless.end = Reply::End::stall;
  upstream.push(endless);
  Client client = make();
  auto first = run_async(io, [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(get(upstream.url("/")));
    auto chunk = co_await response->next_chunk();
    co_return chunk&&* chunk ? **chunk : "";
  }());
  EXPECT_EQ(first, "data: 1\n\n");
  EXPECT_TRUE(upstream.wait_for_closed(1));
}

TEST_P(ClientTest, IdleRaceWithTimerCancelsTheRead) {
  using namespace asio::experimental::awaitable_operators;
  Reply endless = Reply::sse({"data: 1\n\n"});
  endless.end = Reply::End::stall;
  upstream.push(endless);
  Client client = make();
  auto outcome = run_async(io, [&]() -> asio::awaitable<int> {
    auto response = co_await client.send(get(upstream.url("/")));
    co_await response->next_chunk();
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto winner = co_await (response->next_chunk() || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(winner.index());
  }());
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(upstream.wait_for_closed(1));
}

TEST_P(ClientTest, SlowReaderPausesTheTransferAndGetsEveryByte) {
  // 64 MiB in 64 KiB chunks, each chunk filled with its own index.
  constexpr std::size_t kChunks = 1024;
  constexpr std::size_t kChunkSize = 64 << 10;
  Reply big;
  big.headers = {{"Content-Type", "application/octet-stream"}};
  for (std::size_t i = 0; i < kChunks; ++i)
    big.chunks.emplace_back(kChunkSize, static_cast<char>('a' + i % 26));
  upstream.push(big);
  Client client = make();

  auto response = run_async(io, [&]() -> asio::awaitable<std::optional<Response>> {
    auto r = co_await client.send(get(upstream.url("/big")));
    co_return r ? std::optional<Response>(std::move(*r)) : std::nullopt;
  }());
  ASSERT_TRUE(response);
  auto first = run_async(io, response->next_chunk());
  ASSERT_TRUE(first && *first);
  // Without a reader the transfer is paused, so the server cannot finish
  // writing: the kernel buffers hold far less than 64 MiB.
  EXPECT_FALSE(upstream.wait_for_replies_written(1, 1s));
  EXPECT_LT(upstream.body_bytes_written(), kChunks * kChunkSize);

  std::size_t total = (*first)->size();
  std::size_t mismatches = 0;
  std::size_t offset = 0;
  auto check = [&](const std::string& chunk) {
    for (char c : chunk) {
      if (c != static_cast<char>('a' + (offset / kChunkSize) % 26)) ++mismatches;
      ++offset;
    }
  };
  check(**first);
  auto rest = run_async(io, [&]() -> asio::awaitable<std::optional<ClientError>> {
    while (true) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return chunk.error();
      if (!*chunk) co_return std::nullopt;
      total += (*chunk)->size();
      check(**chunk);
    }
  }());
  EXPECT_FALSE(rest);
  EXPECT_EQ(total, kChunks * kChunkSize);
  EXPECT_EQ(mismatches, 0u);
}

TEST_P(ClientTest, ReaderBehindAWholeBufferedStreamPausesAndResumesToTheEnd) {
  // The whole answer is waiting on the socket before the reader starts, and
  // one byte of buffer already pauses: each resume goes on from what was
  // read before, up to the end of the answer.
  std::vector<std::string> events;
  for (int i = 0; i < 8; ++i) events.push_back(fmt::format("data: {}\n\n", i));
  upstream.push(Reply::sse(events));
  upstream.push(Reply::json(200, "{}"));
  Client client = make({.connect_timeout = {}, .proxy = {}, .stream_buffer_bytes = 1});
  auto body = run_async(io, [&]() -> asio::awaitable<std::string> {
    auto response = co_await client.send(get(upstream.url("/")));
    if (!response) co_return "";
    EXPECT_TRUE(upstream.wait_for_replies_written(1));
    std::string out;
    while (true) {
      auto chunk = co_await response->next_chunk();
      if (!chunk || !*chunk) break;
      out += **chunk;
    }
    co_return out;
  }());
  std::string expected;
  for (const auto& e : events) expected += e;
  EXPECT_EQ(body, expected);
  // The connection finished cleanly and serves the next request.
  auto next = run_async(io, send_and_read(client, get(upstream.url("/next"))));
  EXPECT_FALSE(next.error);
  EXPECT_EQ(upstream.connections_accepted(), 1u);
}

TEST_P(ClientTest, ConcurrentStreamsThroughOneClient) {
  constexpr std::size_t kStreams = 200;
  constexpr int kEvents = 20;
  upstream.on_request([](const testing::RecordedRequest& r) {
    std::vector<std::string> events;
    for (int i = 0; i < kEvents; ++i) events.push_back(fmt::format("data: {} {}\n\n", r.body, i));
    return Reply::sse(std::move(events));
  });
  Client client = make();
  std::vector<std::string> bodies(kStreams);
  std::vector<std::optional<ClientError>> errors(kStreams);
  for (std::size_t s = 0; s < kStreams; ++s) {
    asio::co_spawn(
        io,
        [&, s]() -> asio::awaitable<void> {
          Request r;
          r.url = upstream.url("/v1/chat/completions");
          r.headers = {{"content-type", "text/plain"}};
          r.body = fmt::format("stream-{}", s);
          auto read = co_await send_and_read(client, r);
          bodies[s] = read.body();
          errors[s] = read.error;
        },
        asio::detached);
  }
  // Several threads run the context, unless it was promised one.
  std::vector<std::thread> runners;
  int extra = GetParam() == Transport::native ? 0 : 3;
  for (int t = 0; t < extra; ++t) runners.emplace_back([this] { io.run_for(60s); });
  io.run_for(60s);
  for (auto& t : runners) t.join();
  for (std::size_t s = 0; s < kStreams; ++s) {
    std::string expected;
    for (int i = 0; i < kEvents; ++i) expected += fmt::format("data: stream-{} {}\n\n", s, i);
    ASSERT_FALSE(errors[s]) << s << ": " << errors[s]->message;
    ASSERT_EQ(bodies[s], expected) << s;
  }
  EXPECT_EQ(upstream.requests().size(), kStreams);
}

TEST_P(ClientTest, FetchReadsWholeBodyWithinLimitAndDeadline) {
  upstream.push(Reply::json(200, std::string(1000, 'x')));
  upstream.push(Reply::json(200, std::string(1001, 'x')));
  Reply slow_body = Reply::sse({"data: 1\n\n", "data: 2\n\n"});
  slow_body.hold_before = 1;
  upstream.push(slow_body);
  Client client = make();

  auto ok = run_async(io, client.fetch(get(upstream.url("/a")), 1000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), 1000u);

  auto big = run_async(io, client.fetch(get(upstream.url("/b")), 1000));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, FailureKind::too_large);

  Request late = get(upstream.url("/c"));
  late.deadline = std::chrono::steady_clock::now() + 300ms;
  auto timed = run_async(io, client.fetch(late, 1000));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, FailureKind::timed_out);
  upstream.release();
}

TEST_P(ClientTest, MalformedRequestsFailBeforeSending) {
  Client client = make();
  Request bad_header = get(upstream.url("/"));
  bad_header.headers = {{"x-injected", "a\r\nx-other: b"}};
  Request bad_method = get(upstream.url("/"));
  bad_method.method = "GET /x";
  Request other_scheme = get("file:///etc/passwd");
  for (auto* r : {&bad_header, &bad_method}) {
    auto read = run_async(io, send_and_read(client, *r));
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->kind, FailureKind::invalid_request);
  }
  auto read = run_async(io, send_and_read(client, other_scheme));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->kind, FailureKind::transport);
  EXPECT_TRUE(upstream.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Transfers, ClientTest, testing::kTransports, testing::transport_test_name);

}  // namespace
}  // namespace vantrel::resilience
