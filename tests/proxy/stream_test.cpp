// Streamed answers through a real gateway: relayed byte for byte or
// converted through the stream bridge, under the idle time-out, with the
// agent's own pace holding the upstream back, and an agent that leaves
// cancelling the upstream transfer. Also the Gemini route end to end.

#include <gtest/gtest.h>

#include "gemini_bridge/gemini_bridge.hpp"
#include "proxy/forward_fixture.hpp"
#include "proxy/stream_events.hpp"

namespace vantrel::proxy::testing {
namespace {

namespace bj = boost::json;
using protocol::Protocol;
using vantrel::testing::bridged;
using vantrel::testing::chat_chunk;
using vantrel::testing::chat_events;
using vantrel::testing::joined;
using vantrel::testing::messages_events;
using vantrel::testing::normalized;
using namespace std::chrono_literals;

std::string stream_body(std::string_view model = "vantrel/model/m1") {
  return fmt::format(
      R"({{"model":"{}","stream":true,"messages":[{{"role":"user","content":"hi"}}]}})", model);
}

TEST_F(ForwardTest, EventStreamOfTheAgentsProtocolIsRelayedByteForByte) {
  FakeUpstream upstream;
  upstream.push(Reply::sse(chat_events()));
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();

  auto answer = post("/v1/chat/completions", stream_body());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, joined(chat_events()));
  EXPECT_EQ(answer->header("content-type"), "text/event-stream");
  EXPECT_EQ(answer->header("transfer-encoding"), "chunked");

  const RecordedRequest sent = upstream.requests().at(0);
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(parse(sent.body).at("stream_options"), parse(R"({"include_usage":true})"));

  auto rows = logs(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_TRUE(rows[0].streaming);
  EXPECT_TRUE(rows[0].first_content_ms);
  EXPECT_EQ(rows[0].output_tokens, 2u);
  // The circuit learned the success when the body ended.
  EXPECT_TRUE(eventually([&] {
    auto circuit = handle_->health.circuit("m1");
    return circuit && circuit->last_status == 200;
  }));
}

TEST_F(ForwardTest, ConvertedStreamsSayWhatTheBridgeSaysInTheAgentsProtocol) {
  struct Case {
    std::string path;
    Protocol client;
    std::string api_type;
    Protocol upstream;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"/v1/messages", Protocol::Messages, "chat_completions", Protocol::ChatCompletions,
       chat_events()},
      {"/v1/responses", Protocol::Responses, "chat_completions", Protocol::ChatCompletions,
       chat_events()},
      {"/v1/chat/completions", Protocol::ChatCompletions, "messages", Protocol::Messages,
       messages_events()},
  };
  FakeUpstream chat_upstream;
  FakeUpstream messages_upstream;
  add_provider("chat", chat_upstream, "chat_completions");
  add_model("m1", "chat");
  add_provider("anthropic", messages_upstream, "messages");
  add_model("m2", "anthropic");
  start();
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.api_type);
    FakeUpstream& upstream = c.upstream == Protocol::Messages ? messages_upstream : chat_upstream;
    upstream.push(Reply::sse(c.events));
    const std::string id = c.upstream == Protocol::Messages ? "m2" : "m1";
    const std::string model = "vantrel/model/" + id;
    const std::string body =
        c.client == Protocol::Responses
            ? R"({"model":")" + model + R"(","stream":true,"input":"hi"})"
            : R"({"model":")" + model +
                  R"(","stream":true,"max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
    auto answer = post(c.path, body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("content-type"), "text/event-stream");
    EXPECT_EQ(normalized(answer->body),
              normalized(bridged(c.events, c.upstream, c.client, "up-" + id)));
    auto rows = logs(++count);
    ASSERT_EQ(rows.size(), count);
    EXPECT_EQ(rows[0].status, "success") << rows[0].error;
    EXPECT_TRUE(rows[0].first_content_ms);
  }
}

TEST_F(ForwardTest, IdleUpstreamCutsARelayedStreamAndEndsAConvertedOneWithAnErrorEvent) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  gateway_settings([](config::GatewaySettings& g) { g.stream_idle_seconds = 1; });
  start();

  Reply stalled = Reply::sse({chat_events()[0], chat_events()[1]});
  stalled.end = Reply::End::stall;

  // Same protocol: the agent gets the bytes so far, then a cut connection.
  upstream.push(stalled);
  auto relayed = post("/v1/chat/completions", stream_body());
  EXPECT_FALSE(relayed) << "a cut chunked body never completes";
  auto rows = logs(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "Response transfer failed");
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_TRUE(eventually([&] {
    auto circuit = handle_->health.circuit("m1");
    return circuit && circuit->last_status == 502 && circuit->failures == 1;
  }));
  EXPECT_TRUE(upstream.wait_for_closed(1));

  // Converted: one error event in the agent's protocol, then a normal end.
  upstream.push(stalled);
  auto converted = post("/v1/messages", stream_body());
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->status, 200);
  const std::string error_event = "event: error\ndata: ";
  ASSERT_NE(converted->body.find(error_event), std::string::npos) << converted->body;
  EXPECT_TRUE(converted->body.ends_with("\n\n"));
  EXPECT_NE(converted->body.find("Upstream connection interrupted"), std::string::npos);
  EXPECT_EQ(converted->body.find(error_event), converted->body.rfind(error_event));
  rows = logs(2);
  EXPECT_EQ(rows[0].error, "Response conversion failed");
  EXPECT_TRUE(eventually([&] { return handle_->health.circuit("m1")->failures == 2; }));
}

TEST_F(ForwardTest, ConvertedStreamEndingInsideAFrameEndsWithThatError) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  Reply cut = Reply::sse({chat_events()[0], "data: {\"choices\":[{\"index\":0,"});
  upstream.push(cut);
  auto answer = post("/v1/messages", stream_body());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("Upstream stream ended inside an SSE frame"), std::string::npos)
      << answer->body;
  auto rows = logs(1);
  EXPECT_EQ(rows[0].error, "Response conversion failed");
}

TEST_F(ForwardTest, AConvertedStreamThatWasNotDeliveredAsEventsIsRefused) {
  FakeUpstream upstream;
  upstream.push(Reply::json(200, chat_completion("whole")));
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  auto answer = post("/v1/messages", stream_body());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(
      parse(answer->body),
      protocol::error(Protocol::Messages, "Upstream did not return the requested event stream"));
  EXPECT_FALSE(events(1)[0].success);
  EXPECT_EQ(logs(1)[0].status_code, 502);
}

TEST_F(ForwardTest, AgentLeavingMidStreamCancelsTheUpstreamAndFreesTheProbe) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  // Cool the model for a second, so that the next attempt is its probe.
  Reply refused = Reply::json(429, R"({"error":{"message":"later"}})");
  refused.headers.push_back({"Retry-After", "1"});
  upstream.push(refused);
  ASSERT_TRUE(post("/v1/chat/completions", stream_body()));
  auto state = [&] {
    for (const auto& s : handle_->health.statuses()) {
      if (s.model_id == "m1") return s.state;
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return state() == "ready_to_probe"; }));

  for (const std::string path : {"/v1/chat/completions", "/v1/messages"}) {
    SCOPED_TRACE(path);
    Reply stalled = Reply::sse({chat_events()[0], chat_events()[1]});
    stalled.end = Reply::End::stall;
    upstream.push(stalled);
    const std::size_t closed = upstream.connections_closed();
    {
      HttpConnection leaving(port());
      ASSERT_TRUE(leaving.send(http_request("POST", path, port(), kJsonType, stream_body())));
      ASSERT_TRUE(leaving.read_answer(true));
      EXPECT_EQ(state(), "probing");
    }
    // The upstream transfer ends with the agent, long before any time-out.
    EXPECT_TRUE(upstream.wait_for_closed(closed + 1));
    EXPECT_TRUE(eventually([&] { return state() == "ready_to_probe"; }));
  }
  auto rows = logs(3);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t k : {0u, 1u}) {
    EXPECT_EQ(rows[k].status, "cancelled");
    EXPECT_EQ(rows[k].error, "Client disconnected before completion");
  }
}

TEST_F(ForwardTest, AgentLeavingBeforeTheAnswerCancelsTheUpstreamCallAndCountsNoFailure) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  Reply silent = Reply::json(200, chat_completion("late"));
  silent.hold_head = true;
  upstream.push(silent);
  {
    HttpConnection leaving(port());
    ASSERT_TRUE(leaving.send(
        http_request("POST", "/v1/chat/completions", port(), kJsonType, stream_body())));
    ASSERT_TRUE(upstream.wait_for_requests(1));
  }
  // The request ends with the agent: its row, no attempt, no outcome.
  auto rows = logs(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "Client disconnected before completion");
  EXPECT_TRUE(rows[0].attempts.empty());
  auto circuit = handle_->health.circuit("m1");
  EXPECT_TRUE(!circuit || circuit->failures == 0);
  EXPECT_EQ(store_->read().events.size(), 0u);
  // The upstream transfer was dropped: the held reply finds no reader.
  upstream.release();
  EXPECT_TRUE(upstream.wait_for_closed(1));
}

TEST_F(ForwardTest, ASlowAgentHoldsTheUpstreamBack) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 1024;  // 64 MiB, far beyond every buffer on the way
  FakeUpstream upstream;
  Reply big;
  big.headers = {{"Content-Type", "text/event-stream"}};
  big.framing = Reply::Framing::chunked;
  const std::string event = "data: " + std::string(kChunk - 8, 'x') + "\n\n";
  big.chunks.assign(kChunks, event);
  upstream.push(std::move(big));
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();

  HttpConnection agent(port(), 30);
  ASSERT_TRUE(
      agent.send(http_request("POST", "/v1/chat/completions", port(), kJsonType, stream_body())));
  ASSERT_TRUE(upstream.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return upstream.body_bytes_written() > 0; }));
  // While the agent reads nothing, the upstream cannot get its answer out.
  EXPECT_FALSE(upstream.wait_for_replies_written(1, 2s));
  EXPECT_LT(upstream.body_bytes_written(), kChunk * kChunks / 2);

  // Once the agent reads, everything arrives, unchanged.
  auto answer = agent.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), event.size() * kChunks);
  EXPECT_EQ(answer->body.find_first_not_of(event), std::string::npos);
  EXPECT_TRUE(upstream.wait_for_replies_written(1));
  EXPECT_EQ(logs(1)[0].status, "error") << "a stream without its end marker";
}

TEST_F(ForwardTest, GeminiOperationsThroughTheGateway) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  const std::string request = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  const bj::value expected = *gemini_bridge::response(parse(chat_completion("gemini says")));

  upstream.push(Reply::json(200, chat_completion("gemini says")));
  auto whole = post("/v1beta/models/vantrel/model/m1:generateContent", request);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, json::write(expected));
  EXPECT_EQ(parse(upstream.requests().at(0).body).at("model"), "up-m1");
  EXPECT_EQ(parse(upstream.requests().at(0).body).at("stream"), false);

  upstream.push(Reply::json(200, chat_completion("gemini says")));
  auto streamed = post("/v1beta/models/vantrel/model/m1:streamGenerateContent", request);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->header("content-type"), "text/event-stream");
  EXPECT_EQ(streamed->body, "data: " + json::write(expected) + "\n\n");

  auto counted = post("/v1beta/models/vantrel/model/m1:countTokens", "{}");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->body, R"({"totalTokens":1})");
  EXPECT_EQ(upstream.requests().size(), 2u);

  auto rows = logs(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].endpoint, "v1beta/models/vantrel/model/m1:streamGenerateContent");
  EXPECT_TRUE(rows[1].streaming);
  EXPECT_EQ(rows[1].requested_model, "vantrel/model/m1");
  EXPECT_EQ(rows[1].status, "success");

  // Every candidate cooling: the gateway's 503, unchanged, not a stream.
  auto lease = handle_->health.acquire("m1");
  ASSERT_TRUE(lease);
  std::move(*lease).complete(429, 60, config::GatewaySettings());
  auto cooling = post("/v1beta/models/vantrel/model/m1:streamGenerateContent", request);
  ASSERT_TRUE(cooling);
  EXPECT_EQ(cooling->status, 503);
  EXPECT_EQ(cooling->header("retry-after"), "5");
  EXPECT_EQ(cooling->header("content-type"), "application/json");
  EXPECT_EQ(logs(4)[0].status_code, 503);
}

TEST_F(ForwardTest, GeminiAnswerThatStallsIsReportedAsTheReadFailureItIs) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  gateway_settings([](config::GatewaySettings& g) { g.stream_idle_seconds = 1; });
  start();
  Reply stalled;
  stalled.headers = {{"Content-Type", "application/json"}};
  stalled.chunks = {R"({"id":"c1","choices":)"};
  stalled.framing = Reply::Framing::chunked;
  stalled.end = Reply::End::stall;
  upstream.push(stalled);
  auto answer = post("/v1beta/models/vantrel/model/m1:generateContent",
                     R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(parse(answer->body).at("error").at("message"),
            "Upstream returned invalid JSON or the response body timed out");
  EXPECT_EQ(logs(1)[0].error, "Upstream connection interrupted");
}

}  // namespace
}  // namespace vantrel::proxy::testing
