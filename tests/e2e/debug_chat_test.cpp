// The debug chat against the real `vantrel` binary: the turn goes through
// the running gateway to fake upstreams on loopback, progress events come
// from the relayed stream, and the request's record is read back from the
// database the binary writes (off the answer's path, so found on a later
// read).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "debug_curl/chat.hpp"
#include "debug_curl/debug_curl.hpp"
#include "debug_curl/support.hpp"
#include "e2e/forward_support.hpp"

namespace vantrel::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using debug_curl::ChatRequest;
using debug_curl::ChatResult;
using debug_curl::CurlRequest;
using debug_curl::CurlResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string sse_chunk(std::string_view delta) {
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"up\","
         "\"choices\":[{\"index\":0,\"delta\":" +
         std::string(delta) + "}]}\n\n";
}

// A pass-through provider "chat" and a provider "anthropic" whose models a
// chat-completions or messages turn can name, the binary serving on the port
// the store names (the debug chat posts to the stored port), and the run time
// the debug chat runs on.
class DebugChatBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = open_store(home_);
    ASSERT_TRUE(store) << store.error().chain();
    store_ = *store;
    configure(*store_, [&](config::AppConfig& c) {
      c.providers.push_back(provider("chat", chat_, "chat_completions"));
      c.providers.push_back(provider("anthropic", anthropic_, "messages"));
      c.models.push_back(model("m1", "chat"));
      c.models.push_back(model("m3", "anthropic"));
    });
    ASSERT_TRUE(store_->write_secret(config::provider_account("chat"), "sk-chat"));
    ASSERT_TRUE(store_->write_secret(config::provider_account("anthropic"), "sk-anthropic"));
    // The binary picks a free port itself (a port found free beforehand may
    // be taken by a parallel test before the binary binds it); the debug
    // chat then finds it in the store, as after a start on a stored port.
    vantrel_.emplace(home_.path(), std::vector<std::string>{"--port", "0"});
    auto port = vantrel_->listening_port();
    ASSERT_TRUE(port) << vantrel_->standard_error();
    configure(*store_, [&](config::AppConfig& c) { c.port = *port; });

    state_.store = store_;
    state_.proxy_slot = std::make_shared<debug_curl::testing::RunningSlot>();
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    blocking_.join();
    if (vantrel_) {
      vantrel_->signal(SIGTERM);
      EXPECT_EQ(vantrel_->wait_exit(8s), 0);
      EXPECT_EQ(vantrel_->standard_error(), "");
    }
  }

  template <typename T>
  static Result<T> wait(std::future<Result<T>>& future) {
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "debug call did not finish";
      return fail("did not finish");
    }
    return future.get();
  }

  Result<ChatResult> chat(ChatRequest request) {
    auto future =
        asio::co_spawn(io_,
                       debug_curl::debug_request(state_, std::move(request), events_.sink(),
                                                 blocking_.get_executor()),
                       asio::use_future);
    return wait(future);
  }

  std::future<Result<CurlResult>> start_curl(CurlRequest request) {
    return asio::co_spawn(io_,
                          debug_curl::debug_curl(state_, std::move(request), events_.sink(),
                                                 blocking_.get_executor()),
                          asio::use_future);
  }

  static ChatRequest turn(std::string target, std::string endpoint, std::string prompt = "hi") {
    ChatRequest r;
    r.target = std::move(target);
    r.endpoint = std::move(endpoint);
    r.prompt = bj::string(prompt);
    return r;
  }

  TempHome home_;
  FakeUpstream chat_;
  FakeUpstream anthropic_;
  std::shared_ptr<config::ConfigStore> store_;
  std::optional<VantrelProcess> vantrel_;
  lib::AppState state_;
  debug_curl::testing::Events events_;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool blocking_{2};
  std::thread threads_[2];
};

TEST_F(DebugChatBinary, PlainTurnWithTheGatewaysHeadersAndTheRecordOfTheRequest) {
  chat_.push(Reply::json(200, chat_answer("pong")));
  ChatRequest request = turn("vantrel/model/m1", "chat/completions");
  request.session_id = "debug-session";
  request.parameters = *json::parse(R"({"max_output_tokens":7})");
  auto result = chat(std::move(request));
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(*json::parse(result->body), *json::parse(chat_answer("pong")));
  EXPECT_EQ(result->model, "up-m1");
  EXPECT_FALSE(result->source.empty());
  EXPECT_TRUE(events_.all().empty());

  // The upstream saw the turn with the real key and the renamed limit.
  ASSERT_EQ(chat_.requests().size(), 1u);
  const auto sent = chat_.requests()[0];
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-chat");
  EXPECT_EQ(*json::parse(sent.body),
            *json::parse(
                R"({"max_tokens":7,"messages":[{"content":"hi","role":"user"}],"model":"up-m1"})"));

  // The row is written after the answer went out; the lookup waits for it.
  ASSERT_TRUE(result->telemetry);
  EXPECT_EQ(result->telemetry->status, "success");
  EXPECT_EQ(result->telemetry->requested_model, "vantrel/model/m1");
  EXPECT_EQ(result->telemetry->input_tokens, 10u);
  EXPECT_EQ(result->telemetry->output_tokens, 5u);
}

TEST_F(DebugChatBinary, ConvertedStreamSendsProgressAndIsRebuilt) {
  // A messages turn on a chat-completions model: the gateway converts the
  // upstream's chunks into messages events, which the debug chat reads.
  chat_.push(Reply::sse({
      sse_chunk(R"({"role":"assistant","content":"One, "})"),
      sse_chunk(R"({"content":"two."})"),
      "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"up\","
      "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n",
      "data: [DONE]\n\n",
  }));
  ChatRequest request = turn("vantrel/model/m1", "messages");
  request.parameters = *json::parse(R"({"stream":true,"max_output_tokens":16})");
  auto result = chat(std::move(request));
  ASSERT_TRUE(result) << result.error().message();

  EXPECT_EQ(result->status, 200);
  EXPECT_THAT(result->body, HasSubstr("event: message_stop"));
  std::string text;
  for (const auto& event : events_.all()) {
    auto value = json::parse(event);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->at("reasoning"), false);
    text += value->at("text").as_string();
  }
  EXPECT_EQ(text, "One, two.");
  ASSERT_TRUE(result->parsed_body);
  EXPECT_EQ(result->parsed_body->at("content").at(0).at("text"), "One, two.");

  auto sent = json::parse(chat_.requests().at(0).body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("max_tokens"), 16);
  EXPECT_EQ(sent->at("stream"), true);

  ASSERT_TRUE(result->telemetry);
  EXPECT_EQ(result->telemetry->status, "success");
  EXPECT_EQ(result->telemetry->output_tokens, 2u);
}

TEST_F(DebugChatBinary, UpstreamStreamCutInsideAnEventFailsAfterItsProgress) {
  // The connection closes in the middle of the second event; the gateway
  // relays what arrived, and the debug chat refuses the unfinished frame.
  Reply cut = Reply::sse({
      sse_chunk(R"({"role":"assistant","content":"partial"})"),
      "data: {\"id\":\"c1\",\"choi",
  });
  cut.end = Reply::End::close;
  chat_.push(cut);
  ChatRequest request = turn("vantrel/model/m1", "chat/completions");
  request.parameters = *json::parse(R"({"stream":true})");
  auto result = chat(std::move(request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Upstream stream ended inside an SSE frame");
  EXPECT_THAT(events_.all(), ElementsAre(R"({"reasoning":false,"text":"partial"})"));
}

TEST_F(DebugChatBinary, PromptAndAnswerLimitsAtAndOnePastTheirBoundaries) {
  // A prompt of exactly 32,000 bytes reaches the upstream; one byte more is
  // refused before anything is sent.
  anthropic_.push(Reply::json(200, messages_answer("ok")));
  const std::string longest(debug_curl::kMaxPromptBytes, 'p');
  auto at_limit = chat(turn("vantrel/model/m3", "messages", longest));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->status, 200);
  ASSERT_EQ(anthropic_.requests().size(), 1u);
  EXPECT_EQ(json::parse(anthropic_.requests()[0].body)->at("messages").at(0).at("content"),
            bj::value(bj::string(longest)));
  auto past = chat(turn("vantrel/model/m3", "messages", longest + "p"));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Select a target and enter a prompt (maximum 32,000 bytes)");
  EXPECT_EQ(anthropic_.requests().size(), 1u);

  // An answer of exactly 1 MiB is read whole; one byte more fails the turn.
  // (The gateway writes a JSON answer back with its keys in byte order, so
  // the fixture is written that way to keep its length.)
  const std::string head = R"({"choices":[],"id":"c1","object":"chat.completion","pad":")";
  const std::string tail = "\"}";
  const std::string exact =
      head + std::string(debug_curl::kMaxChatResponseBytes - head.size() - tail.size(), 'a') + tail;
  chat_.push(Reply::json(200, exact));
  auto whole = chat(turn("vantrel/model/m1", "chat/completions"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), debug_curl::kMaxChatResponseBytes);
  EXPECT_TRUE(whole->body == exact);

  chat_.push(Reply::json(200, head + "a" + exact.substr(head.size())));
  auto over = chat(turn("vantrel/model/m1", "chat/completions"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Debug response exceeds 1 MB");
}

TEST_F(DebugChatBinary, GatewayRefusalIsShownAsTheAnswer) {
  // No such model: the gateway answers with its own error, which the debug
  // chat shows as the result rather than failing.
  auto result = chat(turn("vantrel/model/absent", "chat/completions"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_GE(result->status, 400);
  auto body = json::parse(result->body);
  ASSERT_TRUE(body) << result->body;
  EXPECT_TRUE(body->as_object().contains("error")) << result->body;
  EXPECT_TRUE(chat_.requests().empty());
}

// The free-form debug request, replayed against the same gateway.
TEST_F(DebugChatBinary, DebugRequestAnswersWithTheRecordAndStopsAStreamOnDemand) {
  chat_.push(Reply::json(200, chat_answer("raw")));
  CurlRequest plain;
  plain.id = "run-plain";
  plain.endpoint = "chat/completions";
  plain.body =
      *json::parse(R"({"model":"vantrel/model/m1","messages":[{"role":"user","content":"x"}]})");
  plain.headers = {{"X-Vantrel-Session-Id", "curl-session"}};
  auto running = start_curl(std::move(plain));
  auto answered = wait(running);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(*json::parse(answered->body), *json::parse(chat_answer("raw")));
  EXPECT_EQ(answered->headers["x-vantrel-model"], "up-m1");
  ASSERT_TRUE(answered->telemetry);
  EXPECT_EQ(answered->telemetry->id, answered->headers["x-vantrel-request-id"]);
  EXPECT_EQ(answered->telemetry->status, "success");

  // A stream that the upstream never finishes: stopped by its id after the
  // first relayed bytes, the gateway sees the disconnection and records the
  // request as cancelled.
  Reply endless = Reply::sse({sse_chunk(R"({"role":"assistant","content":"tick"})")});
  endless.end = Reply::End::stall;
  chat_.push(endless);
  const std::size_t before = events_.all().size();
  CurlRequest stream;
  stream.id = "run-stream";
  stream.endpoint = "chat/completions";
  stream.body = *json::parse(
      R"({"model":"vantrel/model/m1","stream":true,"messages":[{"role":"user","content":"x"}]})");
  auto streaming = start_curl(std::move(stream));
  ASSERT_TRUE(events_.wait_for(before + 3));  // started, head, first bytes
  debug_curl::cancel_debug_curl("run-stream");
  auto stopped = wait(streaming);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Request stopped");
  EXPECT_TRUE(chat_.wait_for_closed(1));
  auto rows = wait_until<std::vector<config::RequestLog>>(
      [&] { return read_rows(home_); },
      [](const auto& found) { return found.size() >= 2 && found[0].status == "cancelled"; });
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "cancelled");
}

}  // namespace
}  // namespace vantrel::testing
