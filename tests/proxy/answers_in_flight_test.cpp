// Answers that take time: handlers that hang, streamed bodies, and agents
// that leave before their answer is over. The POST routes are served by a
// test handler in place of forwarding.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/errors.hpp"
#include "proxy/gateway_fixture.hpp"

namespace vantrel::proxy::testing {
namespace {

namespace asio = boost::asio;
using vantrel::testing::http_request;
using vantrel::testing::HttpConnection;

// What a test handler or stream saw, read by the test thread.
struct Probe {
  // Atomic because the handler sets the flags while the test thread polls them. They go from false
  // to true and are not reset, so each start of the gateway gets a new Probe.
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> dropped{false};
};

// Returns true if the full time passed and false if the wait was cancelled. as_tuple hands the
// error back as a value; without it a cancelled wait would throw, and the callers could not note
// it in their Probe.
asio::awaitable<bool> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// An hour outlasts any test here, so in practice the sleep ends by cancellation. entered is set
// before the first wait, which lets a test know that the request has reached the handler.
asio::awaitable<Response> hang(std::shared_ptr<Probe> probe) {
  probe->entered = true;
  const bool slept = co_await sleep_for(std::chrono::hours(1));
  if (!slept) probe->cancelled = true;
  co_return error_response(500, "late");
}

// Yields `chunks` with a pause before each; then waits forever when `hold`.
class SlowBody final : public BodyStream {
 public:
  SlowBody(std::vector<std::string> chunks, bool sized, bool hold, std::shared_ptr<Probe> probe)
      : chunks_(std::move(chunks)), sized_(sized), hold_(hold), probe_(std::move(probe)) {}
  // Destruction is how a test learns that the gateway has let go of the stream.
  ~SlowBody() override { probe_->dropped = true; }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    // An empty optional marks the end of the body. With hold set, that end is put off until the
    // long wait is over or cancelled.
    if (next_ == chunks_.size()) {
      if (hold_) {
        const bool slept = co_await sleep_for(std::chrono::hours(1));
        if (!slept) probe_->cancelled = true;
      }
      co_return std::optional<std::string>();
    }
    co_await sleep_for(std::chrono::milliseconds(20));
    co_return std::optional<std::string>(chunks_[next_++]);
  }

  // A known size lets the gateway send a content-length; without one it must use chunked framing.
  std::optional<std::uint64_t> size() const override {
    if (!sized_) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& p : chunks_) total += p.size();
    return total;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  bool sized_, hold_;
  std::shared_ptr<Probe> probe_;
};

// Parameters are taken by value because an awaitable starts only when it is awaited; references
// could outlive what they point to.
asio::awaitable<Response> stream_answer(std::vector<std::string> chunks, bool sized, bool hold,
                                        std::shared_ptr<Probe> probe) {
  Response response;
  response.headers.add("content-type", "text/event-stream");
  response.stream = std::make_unique<SlowBody>(std::move(chunks), sized, hold, std::move(probe));
  co_return response;
}

StartOptions streaming(std::shared_ptr<Probe> probe, std::vector<std::string> chunks, bool sized,
                       bool hold) {
  StartOptions options;
  // The lambda keeps its own copies and passes copies on, so each request gets a fresh body that
  // starts at the first chunk.
  options.post_handler = [=](ProxyContext, Headers, JsonBody) {
    return stream_answer(chunks, sized, hold, probe);
  };
  return options;
}

std::string chat_request(std::uint16_t port) {
  return http_request("POST", "/v1/chat/completions", port, "Content-Type: application/json\r\n",
                      "{}");
}

TEST_F(GatewayTest, StopAbortsAHangingAnswerAfterTheGraceTime) {
  auto probe = std::make_shared<Probe>();
  StartOptions options;
  options.post_handler = [probe](ProxyContext, Headers, JsonBody) { return hang(probe); };
  start(std::move(options));
  HttpConnection waiting(port());
  ASSERT_TRUE(waiting.send(chat_request(port())));
  // Without this wait, stop() could run before the request is in progress, and there would be no
  // grace time to measure.
  ASSERT_TRUE(eventually([&] { return probe->entered.load(); }));

  auto elapsed = stop();
  // The bounds fit a grace time of about five seconds, with a little slack below and more above
  // for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6500));
  EXPECT_TRUE(eventually([&] { return probe->cancelled.load(); }));
  // The handler still returns its "late" answer once cancelled, but the agent must not receive it.
  EXPECT_FALSE(waiting.read_answer());
}

TEST_F(GatewayTest, AgentThatLeavesCancelsItsAnswer) {
  auto probe = std::make_shared<Probe>();
  StartOptions options;
  options.post_handler = [probe](ProxyContext, Headers, JsonBody) { return hang(probe); };
  start(std::move(options));
  {
    // Leaving this block destroys the connection, which is how the agent goes away while its
    // answer is pending.
    HttpConnection leaving(port());
    ASSERT_TRUE(leaving.send(chat_request(port())));
    ASSERT_TRUE(eventually([&] { return probe->entered.load(); }));
  }
  EXPECT_TRUE(eventually([&] { return probe->cancelled.load(); }));
  // The gateway stops at once: nothing is left in progress.
  EXPECT_LT(stop(), std::chrono::seconds(2));
}

TEST_F(GatewayTest, StreamedAnswersAreFramedAndDroppedWhenOver) {
  // The same body is sent once with chunked framing and once with a content-length: three chunks
  // of 9 bytes make 27.
  for (bool sized : {false, true}) {
    auto probe = std::make_shared<Probe>();
    start(streaming(probe, {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, sized, false));
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(chat_request(port())));
    auto answer = connection.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
    EXPECT_EQ(answer->header("content-type"), "text/event-stream");
    if (sized) {
      EXPECT_EQ(answer->header("content-length"), "27");
    } else {
      EXPECT_EQ(answer->header("transfer-encoding"), "chunked");
    }
    // This is polled because the agent may have read the whole answer before the gateway destroys
    // the stream.
    EXPECT_TRUE(eventually([&] { return probe->dropped.load(); }));
    // The connection stays usable.
    ASSERT_TRUE(connection.send(http_request("GET", "/health", port())));
    auto next = connection.read_answer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    stop();
  }
}

TEST_F(GatewayTest, AgentThatLeavesMidStreamDropsTheStream) {
  auto probe = std::make_shared<Probe>();
  // With no chunks and hold set, the first call to next() already waits, so the agent gets a head
  // and no body.
  start(streaming(probe, {}, false, true));
  {
    HttpConnection leaving(port());
    ASSERT_TRUE(leaving.send(chat_request(port())));
    // This body does not end by itself, so the read has to return once the head is in.
    auto head = leaving.read_answer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
  }
  EXPECT_TRUE(eventually([&] { return probe->dropped.load(); }));
  // No polling is needed here: next() sets the flag while the stream still exists, and the stream
  // is known to be gone by now.
  EXPECT_TRUE(probe->cancelled);
}

}  // namespace
}  // namespace vantrel::proxy::testing
