// The `vantrel` binary streams answers: relayed byte for byte, converted for
// each agent protocol, cut or closed with an error event when the upstream
// stalls or breaks, the upstream transfer ended when the agent leaves, a stop
// that does not wait for a stream beyond its grace time, and the Gemini
// route's three operations.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "e2e/forward_support.hpp"
#include "gemini_bridge/gemini_bridge.hpp"
#include "proxy/stream_events.hpp"

namespace vantrel::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

std::string stream_body(std::string_view model) {
  return fmt::format(
      R"({{"model":"{}","stream":true,"max_tokens":16,"messages":[{{"role":"user","content":"hi"}}]}})",
      model);
}

// A binary serving a chat-completions model m1 and a messages model m2.
struct StreamingGateway {
  std::uint64_t idle_seconds = 1;
  TempHome home;
  FakeUpstream chat;
  FakeUpstream anthropic;
  std::optional<VantrelProcess> vantrel;
  std::uint16_t port = 0;

  void start() {
    auto store = open_store(home);
    ASSERT_TRUE(store);
    configure(**store, [&](config::AppConfig& c) {
      c.providers.push_back(provider("chat", chat, "chat_completions"));
      c.providers.push_back(provider("anthropic", anthropic, "messages"));
      c.models.push_back(model("m1", "chat"));
      c.models.push_back(model("m2", "anthropic"));
      c.gateway.stream_idle_seconds = idle_seconds;
    });
    ASSERT_TRUE((*store)->write_secret(config::provider_account("chat"), "sk-chat"));
    ASSERT_TRUE((*store)->write_secret(config::provider_account("anthropic"), "sk-anthropic"));
    store->reset();
    vantrel.emplace(home.path(), std::vector<std::string>{"--port", "0"});
    auto listening = vantrel->listening_port();
    ASSERT_TRUE(listening) << vantrel->standard_error();
    port = *listening;
  }
};

TEST(StreamingBinary, RelaysAndConvertsStreamsAndEndsBrokenOnesCleanly) {
  StreamingGateway gateway;
  gateway.start();
  const std::uint16_t port = gateway.port;

  // Pass-through: the upstream's bytes, unchanged.
  gateway.chat.push(Reply::sse(chat_events()));
  auto relayed = post(port, "/v1/chat/completions", stream_body("vantrel/model/m1"));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 200);
  EXPECT_EQ(relayed->body, joined(chat_events()));

  // Converted, for each agent protocol.
  struct Case {
    std::string path;
    Protocol client;
    std::string model;
    Protocol upstream;
  };
  for (const Case& c :
       {Case{"/v1/messages", Protocol::Messages, "m1", Protocol::ChatCompletions},
        Case{"/v1/responses", Protocol::Responses, "m1", Protocol::ChatCompletions},
        Case{"/v1/chat/completions", Protocol::ChatCompletions, "m2", Protocol::Messages}}) {
    SCOPED_TRACE(c.path);
    const auto events = c.upstream == Protocol::Messages ? messages_events() : chat_events();
    (c.upstream == Protocol::Messages ? gateway.anthropic : gateway.chat).push(Reply::sse(events));
    const std::string body =
        c.client == Protocol::Responses
            ? R"({"model":"vantrel/model/)" + c.model + R"(","stream":true,"input":"hi"})"
            : stream_body("vantrel/model/" + c.model);
    auto converted = post(port, c.path, body);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->status, 200);
    EXPECT_EQ(normalized(converted->body),
              normalized(bridged(events, c.upstream, c.client, "up-" + c.model)));
  }

  // An idle upstream: a relayed stream is cut off, a converted one ends
  // with one error event.
  Reply stalled = Reply::sse({chat_events()[0], chat_events()[1]});
  stalled.end = Reply::End::stall;
  gateway.chat.push(stalled);
  EXPECT_FALSE(post(port, "/v1/chat/completions", stream_body("vantrel/model/m1")));
  gateway.chat.push(stalled);
  auto interrupted = post(port, "/v1/messages", stream_body("vantrel/model/m1"));
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(normalized(interrupted->body),
            normalized(bridged(stalled.chunks, Protocol::ChatCompletions, Protocol::Messages,
                               "up-m1", true)));

  // A frame cut in the middle.
  gateway.chat.push(Reply::sse({chat_events()[0], "data: {\"choices\":"}));
  auto cut =
      post(port, "/v1/responses", R"({"model":"vantrel/model/m1","stream":true,"input":"hi"})");
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->body.find("Upstream stream ended inside an SSE frame"), std::string::npos)
      << cut->body;

  auto rows = wait_for_rows(gateway.home, 7);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].error, "Response conversion failed");
  EXPECT_EQ(rows[1].error, "Response conversion failed");
  EXPECT_EQ(rows[2].error, "Response transfer failed");
  for (std::size_t k = 3; k < 7; ++k) EXPECT_EQ(rows[k].status, "success") << k;

  gateway.vantrel->signal(SIGTERM);
  EXPECT_EQ(gateway.vantrel->wait_exit(8s), 0);
  EXPECT_EQ(gateway.vantrel->standard_error(), "");
}

TEST(StreamingBinary, AgentLeavingEndsTheUpstreamTransferAndAStopCutsAStream) {
  StreamingGateway gateway;
  gateway.idle_seconds = 120;
  gateway.start();
  const std::uint16_t port = gateway.port;

  Reply stalled = Reply::sse({chat_events()[0], chat_events()[1]});
  stalled.end = Reply::End::stall;
  gateway.chat.push(stalled);
  {
    HttpConnection leaving(port);
    ASSERT_TRUE(leaving.send(http_request("POST", "/v1/chat/completions", port,
                                          "Content-Type: application/json\r\n",
                                          stream_body("vantrel/model/m1"))));
    ASSERT_TRUE(leaving.read_answer(true));
  }
  // Long before the idle time-out could have ended it.
  EXPECT_TRUE(gateway.chat.wait_for_closed(1));
  auto rows = wait_for_rows(gateway.home, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "cancelled");
  EXPECT_EQ(rows[0].error, "Client disconnected before completion");

  // A stream that keeps flowing slowly does not hold a stop beyond its
  // grace time.
  Reply endless = Reply::sse({chat_events()[0], chat_events()[1]});
  endless.hold_before = 1;
  gateway.chat.push(endless);
  HttpConnection reading(port);
  ASSERT_TRUE(reading.send(http_request("POST", "/v1/chat/completions", port,
                                        "Content-Type: application/json\r\n",
                                        stream_body("vantrel/model/m1"))));
  auto head = reading.read_answer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  const auto begin = std::chrono::steady_clock::now();
  gateway.vantrel->signal(SIGTERM);
  EXPECT_EQ(gateway.vantrel->wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 6500ms);
}

TEST(StreamingBinary, GeminiOperationsAnswerExactly) {
  StreamingGateway gateway;
  // No idle limit is under test: a loaded machine may keep the upstream's
  // next chunk waiting past a short one.
  gateway.idle_seconds = 120;
  gateway.start();
  const std::uint16_t port = gateway.port;
  const std::string request = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  const std::string completion =
      R"({"id":"c1","object":"chat.completion","created":1,"model":"up-m1","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";
  const std::string expected = json::write(*gemini_bridge::response(*json::parse(completion)));

  gateway.chat.push(Reply::json(200, completion));
  auto whole = post(port, "/v1beta/models/vantrel/model/m1:generateContent", request);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, expected);

  // The same through a messages model: converted twice on the way back.
  gateway.anthropic.push(Reply::json(200, messages_answer("Hello")));
  auto via_messages = post(port, "/v1beta/models/vantrel/model/m2:streamGenerateContent", request);
  ASSERT_TRUE(via_messages);
  EXPECT_EQ(via_messages->status, 200);
  EXPECT_EQ(via_messages->header("content-type"), "text/event-stream");
  ASSERT_TRUE(via_messages->body.starts_with("data: ") && via_messages->body.ends_with("}\n\n"));
  const bj::value event = *json::parse(via_messages->body.substr(6));
  EXPECT_EQ(event.at("candidates").at(0).at("content").at("parts").at(0).at("text"), "Hello");

  auto counted = post(port, "/v1beta/models/vantrel/model/m1:countTokens", request);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->body, fmt::format(R"({{"totalTokens":{}}})", request.size() / 4));

  auto rows = wait_for_rows(gateway.home, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].endpoint, "v1beta/models/vantrel/model/m1:generateContent");
  EXPECT_EQ(rows[1].status, "success");
  EXPECT_TRUE(rows[1].streaming);
  gateway.vantrel->signal(SIGTERM);
  EXPECT_EQ(gateway.vantrel->wait_exit(8s), 0);
}

}  // namespace
}  // namespace vantrel::testing
