/*
 * Runs debug chat requests end to end against a fake gateway on a local port. A test queues a
 * reply, optionally stores a request record, makes the call, and then looks at the result, the
 * progress events and what the gateway received. The reply's request id header links an answer to
 * its stored record, which becomes the telemetry. Streamed replies also produce progress events
 * and a rebuilt body, and failures come back as error messages.
 */
#include "debug_curl/chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "debug_curl/support.hpp"

namespace vantrel::debug_curl {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class DebugChatTest : public DebugFixture {
 protected:
  // Blocks the test thread until the call has finished, so events and recorded requests can be
  // read right afterwards.
  Result<ChatResult> chat(ChatRequest request) {
    return run(debug_request(gateway, std::move(request), events.sink(), blocking()));
  }
  static ChatRequest turn(std::string endpoint = "chat/completions") {
    ChatRequest r;
    r.target = "vantrel/auto";
    r.endpoint = std::move(endpoint);
    r.prompt = "hi";
    return r;
  }
};

// The gateway's answer headers as the debug tools read them.
Reply gateway_json(std::uint16_t status, std::string body, std::string request_id) {
  Reply r = Reply::json(status, std::move(body));
  r.headers.push_back({"x-vantrel-request-id", std::move(request_id)});
  r.headers.push_back({"x-vantrel-model", "local/m1"});
  r.headers.push_back({"x-vantrel-route-source", "local"});
  return r;
}

TEST_F(DebugChatTest, PlainAnswerWithTelemetry) {
  // The record must be stored under the id the reply will carry; the telemetry expected below is
  // found through that id.
  save_log("req-1");
  upstream.push(gateway_json(200, R"({"id":"x","choices":[]})", "req-1"));
  ChatRequest request = turn();
  request.session_id = "session-7";
  request.parameters = *json::parse(R"({"max_output_tokens":5})");
  auto result = chat(std::move(request));
  ASSERT_TRUE(result) << result.error().message();

  // Telemetry is written out first and then cleared, and the elapsed time is set to 0, because the
  // rest is compared as one exact string and the time differs from run to run.
  std::string telemetry = json::to_json(result->telemetry);
  result->elapsed_ms = 0;
  result->telemetry.reset();
  // A plain JSON answer is returned as text in `body`, and `parsed_body` stays null.
  // `request_body` shows the limit of 5 already renamed to `max_tokens`.
  EXPECT_EQ(
      json::to_json(*result),
      R"({"body":"{\"id\":\"x\",\"choices\":[]}","elapsed_ms":0,"model":"local/m1","parsed_body":null,)"
      R"("request_body":{"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"vantrel/auto"},)"
      R"("source":"local","status":200,"telemetry":null})");
  EXPECT_THAT(telemetry, HasSubstr(R"("id":"req-1")"));
  // Progress belongs to streamed answers; a plain one reports nothing on the way.
  EXPECT_TRUE(events.all().empty());

  ASSERT_EQ(upstream.requests().size(), 1u);
  const auto sent = upstream.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(
      sent.body,
      R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"vantrel/auto"})");
  EXPECT_EQ(sent.header("x-vantrel-session-id"), "session-7");
  EXPECT_EQ(sent.header("user-agent"), "Vantrel/Debug");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
}

TEST_F(DebugChatTest, ErrorStatusIsAnAnswerAndOddHeadersReadAsEmpty) {
  Reply r = Reply::json(502, R"({"error":{"code":502}})");
  // The value holds a non-ASCII character, so the model reads as empty instead of failing the
  // call.
  r.headers.push_back({"x-vantrel-model", "m\xC3\xA9"});
  upstream.push(r);
  auto result = chat(turn("messages"));
  ASSERT_TRUE(result) << result.error().message();
  // A 502 from the gateway is still a successful call: the status and body are handed back for
  // display, and an error result is kept for calls that got no usable answer.
  EXPECT_EQ(result->status, 502);
  EXPECT_EQ(result->body, R"({"error":{"code":502}})");
  EXPECT_EQ(result->model, "");
  EXPECT_EQ(result->source, "");
  // The reply has no request id header, so there is no record to look for.
  EXPECT_FALSE(result->telemetry);
  EXPECT_EQ(upstream.requests()[0].target, "/v1/messages");
}

TEST_F(DebugChatTest, StreamedAnswerSendsProgressAndIsRebuilt) {
  save_log("req-s");
  // The chunks are cut on purpose at odd places: the second holds one whole frame and the start of
  // the next, which the third completes. Parsing chunk by chunk would lose "two.".
  Reply r = Reply::sse({
      "data: "
      "{\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"reasoning_"
      "content\":\"hmm\"}}]}\n\n",
      "data: {\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"One, "
      "\"}}]}\n\ndata: {\"id\":\"up\",\"cho",
      "ices\":[{\"index\":0,\"delta\":{\"content\":\"two.\"}}]}\n\n",
      "data: "
      "{\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
      "data: [DONE]\n\n",
  });
  r.headers.push_back({"x-vantrel-request-id", "req-s"});
  upstream.push(r);
  auto result = chat(turn());
  ASSERT_TRUE(result) << result.error().message();
  // Reasoning is reported as a flag with empty text, so "hmm" does not appear. The closing delta
  // and the [DONE] marker add no event.
  EXPECT_THAT(events.all(), ElementsAre(R"({"reasoning":true,"text":""})",
                                        R"({"reasoning":false,"text":"One, "})",
                                        R"({"reasoning":false,"text":"two."})"));
  ASSERT_TRUE(result->parsed_body);
  const auto& parsed = result->parsed_body->as_object();
  // None of the frames names a model, so the rebuilt answer carries the target that was asked for.
  EXPECT_EQ(parsed.at("model"), "vantrel/auto");
  EXPECT_EQ(parsed.at("choices").at(0).at("message").at("content"), "One, two.");
  // The raw stream is kept in `body` next to the rebuilt answer.
  EXPECT_THAT(result->body, HasSubstr("data: [DONE]"));
  ASSERT_TRUE(result->telemetry);
  EXPECT_EQ(result->telemetry->id, "req-s");
}

TEST_F(DebugChatTest, StreamCutInsideAFrameFailsAfterItsProgress) {
  // The second chunk ends without the blank line that closes a frame, so the stream stops with an
  // unfinished frame in hand.
  Reply r = Reply::sse({
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"partial\"}}]}\n\n",
      "data: {\"choices\":[{\"ind",
  });
  upstream.push(r);
  auto result = chat(turn());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Upstream stream ended inside an SSE frame");
  // Progress sent before the failure is not taken back, so a receiver may hold partial text for a
  // call that ends in an error.
  EXPECT_THAT(events.all(), ElementsAre(R"({"reasoning":false,"text":"partial"})"));
}

TEST_F(DebugChatTest, AnswerOfOneMebibyteIsTheLimit) {
  Reply exact;
  exact.headers = {{"Content-Type", "text/plain"}};
  // Two chunks that add up to exactly the limit, so the size has to be summed over the whole
  // answer and not judged chunk by chunk.
  exact.chunks = {std::string(kMaxChatResponseBytes - 1000, 'a'), std::string(1000, 'b')};
  upstream.push(exact);
  auto result = chat(turn());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->body.size(), kMaxChatResponseBytes);
  EXPECT_FALSE(result->parsed_body);

  Reply over = exact;
  // One more byte turns the same answer into a failure; it is not cut short and returned.
  over.chunks.push_back("c");
  upstream.push(over);
  auto failed = chat(turn());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Debug response exceeds 1 MB");
}

TEST_F(DebugChatTest, EachCallWithoutSessionGetsAFreshOne) {
  // A callback answers both calls, so no reply has to be queued for each.
  upstream.on_request([](const auto&) { return Reply::json(200, "{}"); });
  ASSERT_TRUE(chat(turn("responses")));
  ASSERT_TRUE(chat(turn("responses")));
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = requests[0].header("x-vantrel-session-id").value_or("");
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_THAT(first,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(first, requests[1].header("x-vantrel-session-id").value_or(""));
  EXPECT_EQ(requests[0].target, "/v1/responses");
}

TEST_F(DebugChatTest, RefusalsBeforeAnythingIsSent) {
  // This slot reports no running gateway, although the fake one is still listening, so the refusal
  // comes from the slot and not from a failed connection.
  gateway.slot = std::make_shared<proxy::EmptyGatewaySlot>();
  auto stopped = chat(turn());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Start the local proxy before testing");

  // The prompt is checked before the gateway, the history after it.
  ChatRequest bad = turn();
  bad.prompt = "";
  // The slot is still the empty one here, so the prompt message proves which check comes first.
  EXPECT_EQ(chat(bad).error().message(),
            "Select a target and enter a prompt (maximum 32,000 bytes)");
  gateway.slot = std::make_shared<RunningSlot>();
  bad = turn();
  bad.history = std::vector<bj::value>{bj::value(1)};
  EXPECT_EQ(chat(bad).error().message(), "Invalid debug conversation");
  // Covers all three calls above: none of them reached the gateway.
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(DebugChatTest, NoGatewayListeningFailsTheSend) {
  vantrel::testing::RefusingPort closed;
  // The call takes its port from the stored configuration, so changing it there sends the request
  // to a port that refuses connections while the slot still says running.
  ASSERT_TRUE(store().update([&closed](config::AppConfig& c) { c.port = closed.port(); }));
  auto result = chat(turn());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Debug request failed or timed out");
}

}  // namespace
}  // namespace vantrel::debug_curl
