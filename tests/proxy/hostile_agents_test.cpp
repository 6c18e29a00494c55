// Agents that stall, drip-feed or flood the gateway: every phase of a
// request has a progress deadline (shortened here through the start
// options), the number of open connections is bounded, and a request whose
// large body takes long to convert does not hold up other connections. The
// POST routes are served by test handlers in place of forwarding.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "proxy/gateway_fixture.hpp"

namespace vantrel::proxy::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vantrel::testing::http_request;
using vantrel::testing::HttpConnection;

constexpr std::string_view kJson = "Content-Type: application/json\r\n";

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Every deadline short, so that stalls show within a fraction of a second.
StartOptions short_deadlines(PostHandler handler = {}) {
  StartOptions options;
  options.post_handler = std::move(handler);
  options.limits.head = 300ms;
  options.limits.body_progress = 300ms;
  options.limits.body_progress_bytes = 1024;
  options.limits.keep_alive_idle = 300ms;
  options.limits.write_progress = 500ms;
  return options;
}

asio::awaitable<Response> ok_answer() {
  Response response;
  response.body = "ok";
  co_return response;
}

// Yields `count` chunks of `size` bytes, waiting `gap` before each; notes
// when it is dropped.
class ChunkStream final : public BodyStream {
 public:
  ChunkStream(std::size_t count, std::size_t size, std::chrono::milliseconds gap,
              std::shared_ptr<std::atomic<bool>> dropped)
      : left_(count), size_(size), gap_(gap), dropped_(std::move(dropped)) {}
  ~ChunkStream() override { *dropped_ = true; }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (left_ == 0) co_return std::optional<std::string>();
    if (gap_.count() > 0) co_await pause(gap_);
    --left_;
    co_return std::optional<std::string>(std::string(size_, 'x'));
  }

 private:
  std::size_t left_;
  std::size_t size_;
  std::chrono::milliseconds gap_;
  std::shared_ptr<std::atomic<bool>> dropped_;
};

PostHandler chunks(std::size_t count, std::size_t size, std::chrono::milliseconds gap,
                   std::shared_ptr<std::atomic<bool>> dropped) {
  return [=](ProxyContext, Headers, JsonBody) -> asio::awaitable<Response> {
    Response response;
    response.stream = std::make_unique<ChunkStream>(count, size, gap, dropped);
    co_return response;
  };
}

std::string chat_head(std::uint16_t port, std::size_t content_length) {
  return http_request(
      "POST", "/v1/chat/completions", port,
      std::string(kJson) + "Content-Length: " + std::to_string(content_length) + "\r\n", "", false);
}

// Sends `bytes` one at a time, `gap` apart, until the gateway closes the
// connection or all are sent; true when the gateway closed it first.
bool drip(HttpConnection& connection, std::string_view bytes, std::chrono::milliseconds gap) {
  for (char byte : bytes) {
    if (!connection.send(std::string_view(&byte, 1))) return true;
    std::this_thread::sleep_for(gap);
  }
  return false;
}

TEST_F(GatewayTest, StalledAgentsAreClosedInEveryPhase) {
  start(short_deadlines([](ProxyContext, Headers, JsonBody) { return ok_answer(); }));
  const std::string head = chat_head(port(), 100000);
  struct Case {
    std::string name;
    std::string sent;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing sent", ""},
           {"head cut short", head.substr(0, head.size() / 2)},
           {"body cut short", head + R"({"model":)"},
       }) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.sent)) << c.name;
    EXPECT_TRUE(connection.ended_by_peer()) << c.name;
  }

  // A head or a body sent a byte at a time never completes in time: the
  // head has a deadline of its own, the body must bring enough bytes in
  // each span.
  {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\nX-Slow: "));
    EXPECT_TRUE(drip(connection, std::string(100000, 'x'), 20ms));
    EXPECT_TRUE(connection.ended_by_peer());
  }
  {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(head));
    EXPECT_TRUE(drip(connection, std::string(100000, ' '), 20ms));
    EXPECT_TRUE(connection.ended_by_peer());
  }

  // A kept-alive connection is closed when no next request follows.
  HttpConnection kept(port());
  ASSERT_TRUE(kept.send(http_request("GET", "/health", port())));
  auto answer = kept.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(kept.ended_by_peer());

  // None of the stalled requests reached a handler or left a row.
  EXPECT_TRUE(store_->request_logs("")->empty());
}

TEST_F(GatewayTest, AgentThatStopsReadingItsAnswerIsClosed) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  start(short_deadlines(chunks(64, 1024 * 1024, 0ms, dropped)));
  HttpConnection connection(port(), 10, 4096);
  ASSERT_TRUE(connection.send(http_request("POST", "/v1/chat/completions", port(), kJson, "{}")));
  // Nothing is read: once the buffers are full the writes stall.
  EXPECT_TRUE(eventually([&] { return dropped->load(); }));
  const std::string received = connection.receive(std::size_t(64) * 1024 * 1024);
  EXPECT_LT(received.size(), std::size_t(64) * 1024 * 1024);
}

TEST_F(GatewayTest, SlowStreamsAndSlowReadersAreNotCut) {
  // Waiting for the answer's next chunk has no agent-side deadline: the
  // upstream's own idle time-out governs it.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  start(short_deadlines(chunks(3, 10, 700ms, dropped)));
  auto slow = exchange(http_request("POST", "/v1/chat/completions", port(), kJson, "{}"));
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 200);
  EXPECT_EQ(slow->body, std::string(30, 'x'));
  stop();

  // An agent that reads slowly but steadily gets the whole answer, however
  // much longer than the write deadline that takes (about twice as long
  // here, while no pause comes near it).
  const std::size_t chunk = 256 * 1024;
  const std::size_t count = 30;
  StartOptions options = short_deadlines(chunks(count, chunk, 0ms, dropped));
  options.limits.write_progress = 1500ms;
  start(std::move(options));
  HttpConnection reader(port(), 10, 4096);
  ASSERT_TRUE(reader.send(http_request("POST", "/v1/chat/completions", port(), kJson, "{}")));
  std::string received;
  for (;;) {
    std::string part = reader.receive(chunk);
    received += part;
    if (part.size() < chunk) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(received.size(), count * chunk);  // the body with its head and framing
  EXPECT_TRUE(received.ends_with("0\r\n\r\n"));
}

// Handlers that wait until the test releases them.
struct Gate {
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
};

asio::awaitable<Response> wait_at(std::shared_ptr<Gate> gate) {
  ++gate->entered;
  while (!gate->open) co_await pause(5ms);
  co_return co_await ok_answer();
}

TEST_F(GatewayTest, AtTheConnectionBoundTheLongestWaitingConnectionMakesRoom) {
  auto gate = std::make_shared<Gate>();
  StartOptions options;
  options.limits.max_connections = 4;
  options.post_handler = [gate](ProxyContext, Headers, JsonBody) { return wait_at(gate); };
  start(std::move(options));

  // Four connections that never finish their heads fill the bound; a normal
  // request still gets in, and the oldest of them is closed for it.
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int k = 0; k < 4; ++k) {
    stalled.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(stalled.back()->send("GET /health HTTP/1.1\r\n"));
  }
  auto served = exchange(http_request("GET", "/health", port()));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(stalled.front()->ended_by_peer());
  stalled.clear();

  // Connections with a request in progress are never closed to make room:
  // a fifth connection waits until one of them is over.
  // (Each is in its handler before the next connects: until then it still
  // waits for its request like any other, and may be the one closed to make
  // room while the server has not yet seen the stalled ones go.)
  std::vector<std::unique_ptr<HttpConnection>> busy;
  for (int k = 0; k < 4; ++k) {
    busy.push_back(std::make_unique<HttpConnection>(port()));
    ASSERT_TRUE(
        busy.back()->send(http_request("POST", "/v1/chat/completions", port(), kJson, "{}")));
    ASSERT_TRUE(eventually([&] { return gate->entered == k + 1; }));
  }
  HttpConnection fifth(port());
  ASSERT_TRUE(fifth.send(http_request("GET", "/health", port())));
  gate->open = true;
  for (auto& connection : busy) {
    auto answer = connection->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  auto late = fifth.read_answer();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

TEST_F(GatewayTest, ALargeBodyBeingConvertedHoldsUpNoOtherConnection) {
  // The handler of the large body occupies its thread until released, as a
  // long conversion would; small requests answer at once.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto converting = std::make_shared<std::atomic<bool>>(false);
  StartOptions options;
  options.limits.heavy_body_bytes = 4096;
  options.post_handler = [=](ProxyContext, Headers, JsonBody body) -> asio::awaitable<Response> {
    if (body && body->is_object() && body->as_object().contains("large")) {
      *converting = true;
      released.wait();
    }
    return ok_answer();
  };
  start(std::move(options));

  HttpConnection large(port());
  const std::string large_body = R"({"large":")" + std::string(8192, 'x') + "\"}";
  ASSERT_TRUE(large.send(http_request("POST", "/v1/chat/completions", port(), kJson, large_body)));
  ASSERT_TRUE(eventually([&] { return converting->load(); }));

  // Connections are dealt to the worker threads in turn: some of these
  // share the large request's worker.
  for (int k = 0; k < 8; ++k) {
    auto small =
        exchange(http_request("POST", "/v1/chat/completions", port(), kJson, R"({"small":true})"));
    ASSERT_TRUE(small) << k;
    EXPECT_EQ(small->status, 200);
  }
  release->set_value();
  auto answer = large.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace vantrel::proxy::testing
