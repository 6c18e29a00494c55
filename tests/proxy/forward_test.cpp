// Forwarding through a real gateway to fake upstreams: routing, the real
// provider key, conversion both ways, retries and failover with their
// circuits, samples and route events, the gateway's own error answers, and
// session stickiness. Non-streamed answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "protocol/protocol.hpp"
#include "proxy/attempt_rules.hpp"
#include "proxy/connection_limits.hpp"
#include "proxy/forward_fixture.hpp"
#include "proxy/stream_events.hpp"
#include "router/requested_model.hpp"

namespace vantrel::proxy::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// "vantrel/model/m1" asks for the configured model m1 by its id, where the upstream is sent
// "up-m1". The temperature is there so that a field the gateway has no need to touch can be seen
// to arrive unchanged.
constexpr std::string_view kChatBody =
    R"({"model":"vantrel/model/m1","messages":[{"role":"user","content":"hello"}],"temperature":0.5})";

// Headers an agent sends that carry its placeholder key in every place the
// gateway might read one.
constexpr std::string_view kAgentKeys =
    "Authorization: Bearer vantrel-local-codex\r\nx-api-key: vantrel-local-codex\r\n"
    "x-goog-api-key: vantrel-local-codex\r\nUser-Agent: codex-cli/1.0\r\n";

// Follows one successful request through its traces: the agent's answer, the request the upstream
// recorded, the log row, the route event and the performance sample. Agent and upstream both speak
// chat completions, so the body needs no conversion and can be compared as a whole.
TEST_F(ForwardTest, SameProtocolSendsTheBodyWithTheProviderKeyAndLogsOneRow) {
  FakeUpstream upstream;
  Reply reply = Reply::json(200, chat_completion("hi there"));
  // An upstream header that is expected to reach the agent under the same name and with the same
  // value.
  reply.headers.push_back({"x-request-id", "req-123"});
  upstream.push(reply);
  add_provider("p1", upstream, "chat_completions", "sk-real-key");
  // Prices are per million tokens, 3.0 for input and 15.0 for output, and feed the cost check
  // further down.
  add_model("m1", "p1", 3.0, 15.0);
  start();

  auto answer = post("/v1/chat/completions", kChatBody, kAgentKeys);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(parse(answer->body), parse(chat_completion("hi there")));
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_EQ(answer->header("x-request-id"), "req-123");
  EXPECT_EQ(answer->header("x-vantrel-model"), "up-m1");
  EXPECT_EQ(answer->header("x-vantrel-route-source"), "local");

  ASSERT_EQ(upstream.requests().size(), 1u);
  const RecordedRequest sent = upstream.requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  // The expected body is the agent's own with the model replaced, so an added, lost or altered
  // field would fail the comparison. Boost.JSON compares objects without regard to the order of
  // their members.
  bj::value expected = parse(kChatBody);
  expected.as_object()["model"] = "up-m1";
  EXPECT_EQ(parse(sent.body), expected);
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-real-key");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), "codex-cli/1.0");
  // The agent's placeholder key goes nowhere.
  EXPECT_EQ(sent.header("x-api-key"), std::nullopt);
  EXPECT_EQ(sent.header("x-goog-api-key"), std::nullopt);
  EXPECT_EQ(sent.body.find("vantrel-local"), std::string::npos);

  auto rows = logs(1);
  ASSERT_EQ(rows.size(), 1u);
  const config::RequestLog& row = rows[0];
  // The id the agent was given is the id of the log row, and the route event below has the same
  // one, so a request can be followed from its answer into both records.
  EXPECT_EQ(answer->header("x-vantrel-request-id"), row.id);
  EXPECT_EQ(row.status, "success");
  EXPECT_EQ(row.status_code, 200);
  EXPECT_EQ(row.agent, "codex");
  EXPECT_EQ(row.provider_name, "Provider p1");
  EXPECT_EQ(row.model_id, "up-m1");
  EXPECT_EQ(row.input_tokens, 10u);
  EXPECT_EQ(row.output_tokens, 5u);
  ASSERT_TRUE(row.estimated_cost);
  // With the 10 input and 5 output tokens of the fake answer this is (75 + 30) / 1e6 = 0.000105.
  // The two prices differ, so swapping input and output would give 165 / 1e6 and fail.
  EXPECT_DOUBLE_EQ(*row.estimated_cost, (5 * 15.0 + 10 * 3.0) / 1e6);
  ASSERT_EQ(row.attempts.size(), 1u);
  EXPECT_EQ(row.attempts[0].status, 200);
  EXPECT_EQ(row.attempts[0].model, "up-m1");

  auto route_events = events(1);
  ASSERT_EQ(route_events.size(), 1u);
  EXPECT_EQ(route_events[0].id, row.id);
  EXPECT_TRUE(route_events[0].success);
  // The event shows the configured display name, where the log row above has the upstream's name
  // "up-m1".
  EXPECT_EQ(route_events[0].model_name, "Model m1");
  // A success clears the circuit and leaves one successful sample.
  EXPECT_TRUE(eventually([&] { return store_->read().performance_samples["m1"].size() == 1; }));
  // Samples are kept under the configured id "m1", not under the upstream's name "up-m1".
  EXPECT_TRUE(store_->read().performance_samples["m1"][0].success);
}

// Sends five requests one after the other without waiting for their records, then stops the
// gateway and looks at what the store holds.
TEST_F(ForwardTest, RequestsInQuickSuccessionShareDocumentWritesAndStopWritesTheRest) {
  FakeUpstream upstream;
  // A handler rather than queued replies, so that each of the five requests gets the same answer.
  upstream.on_request(
      [](const RecordedRequest&) { return Reply::json(200, chat_completion("x")); });
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  for (int k = 0; k < 5; ++k) {
    auto answer = post("/v1/chat/completions", kChatBody, kAgentKeys);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
  }
  // Every route event and sample is stored once the gateway has stopped,
  // whatever was still waiting for the pacing gap.
  logs(5);
  stop();
  // Events and samples are not polled for here: one read after stop() serves both checks, so a
  // record still unwritten when stop() returns would fail the test.
  const config::AppConfig after = store_->read();
  EXPECT_EQ(after.events.size(), 5u);
  EXPECT_EQ(after.performance_samples.at("m1").size(), 5u);
}

// The gateway must find the end of a body that comes in over several reads, and must not lose the
// bytes after it, which belong to the next request on the connection.
TEST_F(ForwardTest, BodyArrivingInPiecesIsReadWholeAndTheNextRequestFollowsIt) {
  FakeUpstream upstream;
  upstream.on_request(
      [](const RecordedRequest&) { return Reply::json(200, chat_completion("x")); });
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  // The text is 300 * 1024 times the letter z, large enough to be cut into pieces that are
  // themselves large. Its length is what the upstream's copies are measured by at the end.
  const std::string body =
      std::string(R"({"model":"vantrel/model/m1","messages":[{"role":"user","content":")") +
      std::string(300 * 1024, 'z') + R"("}]})";
  const std::string request =
      http_request("POST", "/v1/chat/completions", port(), std::string(kJsonType), body);
  HttpConnection connection(port());
  // The head with the first bytes of the body, the rest in two later pieces,
  // then a second request on the same connection.
  const std::size_t split = request.size() - body.size() + 100;
  // request.size() - body.size() is the length of the head, so this piece ends 100 bytes into the
  // body: the gateway can read the whole head and has barely begun the body.
  ASSERT_TRUE(connection.send(std::string_view(request).substr(0, split)));
  // Without a pause TCP could join the pieces, and the gateway might then see the body in a single
  // read.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Another 150 * 1024 bytes of the body, which leaves nearly as many for the last piece.
  ASSERT_TRUE(connection.send(std::string_view(request).substr(split, 150 * 1024)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The end of the first request and the whole of the second leave in one send, so the read that
  // completes the first body may also hold the start of the next request.
  ASSERT_TRUE(connection.send(request.substr(split + 150 * 1024) + request));
  // The answers are read in turn from the one connection, so it must stay open after the first
  // request.
  for (int k = 0; k < 2; ++k) {
    auto answer = connection.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& one : sent) {
    // The text is one repeated letter, so its length alone shows whether a piece was lost or read
    // twice.
    EXPECT_EQ(parse(one.body).at("messages").at(0).at("content").as_string().size(), 300u * 1024);
  }
}

// A body of many kilobytes, as coding agents send, is read into an arena of
// its own and converted: the upstream gets it whole, twice in a row.
TEST_F(ForwardTest, ALargeBodyIsConvertedAndSentWhole) {
  // The agent will speak messages and this provider chat completions, so the large body has to go
  // through conversion and is not just passed on.
  FakeUpstream chat_upstream;
  add_provider("chat", chat_upstream, "chat_completions");
  add_model("m1", "chat");
  start();
  std::string text;
  // Each line holds quotes and a newline, which JSON must escape, so the text is unescaped and
  // escaped again on its way. The loop ends once 64 * 1024 bytes are reached; the last line may go
  // a little past that.
  for (int line = 0; text.size() < 64 * 1024; ++line)
    text += "line " + std::to_string(line) + " \"quoted\"\n";
  const std::string body = bj::serialize(
      bj::object{{"model", "vantrel/model/m1"},
                 {"max_tokens", 64},
                 {"messages", bj::array{bj::object{{"role", "user"}, {"content", text}}}}});
  // The second round sends the same body again, so anything the first left behind would show up in
  // what the upstream gets.
  for (int k = 0; k < 2; ++k) {
    chat_upstream.push(Reply::json(200, chat_completion("done")));
    auto answer = post("/v1/messages", body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  ASSERT_EQ(chat_upstream.requests().size(), 2u);
  // The agent sent the content as a plain string; the converted message has it as a list of parts,
  // so the text is found in the first part.
  for (const RecordedRequest& sent : chat_upstream.requests()) {
    // Compared as a whole, not printed: the text is 64 KB.
    EXPECT_TRUE(parse(sent.body).at("messages").at(0).at("content").at(0).at("text") ==
                bj::value(text));
  }
}

// Bodies of more than a megabyte in the shapes that cost a parsed document
// the most (a great many tiny items, tool calls, one long string of
// escapes) take the large requests' path, and each reaches a chat upstream
// as exactly this text.
TEST_F(ForwardTest, LargeBodiesOfEveryShapeReachTheUpstreamAsWritten) {
  FakeUpstream chat_upstream;
  add_provider("chat", chat_upstream, "chat_completions");
  add_model("m1", "chat");
  start();
  // The smallest items, those of `minimal`, are 29 or 34 bytes long. With their commas, 40000 of
  // them come to about 1.3 million bytes.
  constexpr int kItems = 40000;
  // `item(k)` for every k, separated by commas.
  const auto joined = [](const std::function<std::string(int)>& item) {
    std::string out;
    for (int k = 0; k < kItems; ++k) out += (k ? "," : "") + item(k);
    return out;
  };
  // Roles alternate, starting with the user at k = 0, as the turns of a conversation do.
  const auto role = [](int k) { return k % 2 ? "assistant" : "user"; };
  const auto minimal = [&](int k) {
    return fmt::format(R"({{"role":"{}","content":"x"}})", role(k));
  };
  // The form a plain text turn has after conversion, with the string inside a one-element list of
  // parts. The responses, messages and gemini cases share it, since their inputs express the same
  // turns.
  const auto as_chat = [&](int k) {
    return fmt::format(R"({{"content":[{{"text":"x","type":"text"}}],"role":"{}"}})", role(k));
  };
  // Turns come in pairs: an even k is the assistant's call with the id "t" and k, and the odd turn
  // after it is the user's result for k - 1. Turn 1 thus answers the call "t0" of turn 0.
  const auto tool_turn = [](int k) {
    return k % 2 == 0
               ? fmt::format(R"({{"role":"assistant","content":[{{"type":"tool_use","id":"t{}",)"
                             R"("name":"read","input":{{"path":"f{}","limit":5}}}}]}})",
                             k, k)
               : fmt::format(R"({{"role":"user","content":[{{"type":"tool_result",)"
                             R"("tool_use_id":"t{}","content":"ok"}}]}})",
                             k - 1);
  };
  // The same pairs as the chat upstream gets them. The call's input object becomes a string of
  // JSON, so {"path":"f0","limit":5} arrives as the text {"limit":5,"path":"f0"} with its quotes
  // escaped, and the result becomes a message of role "tool" that names the call by its id.
  const auto tool_turn_as_chat = [](int k) {
    return k % 2 == 0
               ? fmt::format(R"({{"content":null,"role":"assistant","tool_calls":[{{)"
                             R"("function":{{"arguments":"{{\"limit\":5,\"path\":\"f{}\"}}",)"
                             R"("name":"read"}},"id":"t{}","type":"function"}}]}})",
                             k, k)
               : fmt::format(R"({{"content":"ok","role":"tool","tool_call_id":"t{}"}})", k - 1);
  };
  std::string escaped, unescaped;
  for (int k = 0; k < 6 * kItems; ++k) {
    escaped += "\\u00e9\\n";
    unescaped += "\xc3\xa9\\n";
  }
  // `body` is what the agent posts to `path`, and `sent` is the exact text the upstream must then
  // record.
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string sent;
  };
  const std::string model = "vantrel/model/m1";
  // Sent bodies are compared as text, so the order of members counts here. The expected texts have
  // them sorted by name, whatever the agent's order: the chat case sends "role" before "content"
  // and expects "content" first, although no conversion takes place.
  const Case cases[] = {
      {"chat", "/v1/chat/completions",
       fmt::format(R"({{"model":"{}","messages":[{}]}})", model, joined(minimal)),
       fmt::format(R"({{"messages":[{}],"model":"up-m1"}})", joined([&](int k) {
                     return fmt::format(R"({{"content":"x","role":"{}"}})", role(k));
                   }))},
      {"responses", "/v1/responses",
       fmt::format(R"({{"model":"{}","input":[{}]}})", model, joined(minimal)),
       fmt::format(R"({{"messages":[{}],"model":"up-m1","stream":false}})", joined(as_chat))},
      {"messages", "/v1/messages",
       fmt::format(R"({{"model":"{}","max_tokens":16,"messages":[{}]}})", model, joined(minimal)),
       fmt::format(R"({{"max_tokens":16,"messages":[{}],"model":"up-m1","stream":false}})",
                   joined(as_chat))},
      {"gemini", "/v1beta/models/" + model + ":generateContent",
       fmt::format(R"({{"contents":[{}]}})", joined([](int k) {
                     // This protocol calls the assistant's role "model", and the requested model
                     // stands in the path and not in the body; both have to be translated for the
                     // chat upstream.
                     return fmt::format(R"({{"role":"{}","parts":[{{"text":"x"}}]}})",
                                        k % 2 ? "model" : "user");
                   })),
       fmt::format(R"({{"messages":[{}],"model":"up-m1","stream":false}})", joined(as_chat))},
      {"tool calls", "/v1/messages",
       fmt::format(R"({{"model":"{}","max_tokens":16,"messages":[{}]}})", model, joined(tool_turn)),
       fmt::format(R"({{"max_tokens":16,"messages":[{}],"model":"up-m1","stream":false}})",
                   joined(tool_turn_as_chat))},
      {"one string", "/v1/messages",
       fmt::format(
           R"({{"model":"{}","max_tokens":16,"messages":[{{"role":"user","content":"{}"}}]}})",
           model, escaped),
       fmt::format(R"({{"max_tokens":16,"messages":[{{"content":[{{"text":"{}","type":"text"}}],)"
                   R"("role":"user"}}],"model":"up-m1","stream":false}})",
                   unescaped)},
  };
  for (const Case& c : cases) {
    // Guards the test itself: if the limit were raised above the size of a case, that case would
    // fail here rather than quietly run as an ordinary body.
    ASSERT_GT(c.body.size(), kHeavyBodyBytes) << c.name;
    chat_upstream.push(Reply::json(200, chat_completion("done")));
    auto answer = post(c.path, c.body);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 200) << c.name << ": " << answer->body;
    // requests() lists what came in since the upstream was created, so the last entry is the
    // request of this case.
    const std::vector<RecordedRequest> requests = chat_upstream.requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    // Compared whole, printed only where they first differ: the texts run to megabytes.
    const std::string& sent = requests.back().body;
    // The offset of the first differing byte. If one text is the beginning of the other, mismatch
    // stops at the end of the shorter one, so `at` is at most the size of either and both substr
    // calls below stay in range.
    const auto at = static_cast<std::size_t>(
        std::mismatch(sent.begin(), sent.end(), c.sent.begin(), c.sent.end()).first - sent.begin());
    EXPECT_TRUE(sent == c.sent) << c.name << ": sent " << sent.size() << " bytes, expected "
                                << c.sent.size() << "; from byte " << at << " sent "
                                << sent.substr(at, 80) << ", expected " << c.sent.substr(at, 80);
  }
}

// One gateway with a provider for each of two protocols is used in both directions, and then for
// an upstream failure that has to be converted too. Each provider has its own FakeUpstream, so its
// recorded requests show which of them was asked.
TEST_F(ForwardTest, ConvertsRequestAndAnswerAcrossProtocols) {
  FakeUpstream chat_upstream;
  FakeUpstream messages_upstream;
  add_provider("chat", chat_upstream, "chat_completions");
  add_model("m1", "chat");
  add_provider("anthropic", messages_upstream, "messages");
  add_model("m2", "anthropic");
  start();

  // A messages agent served by a chat-completions model.
  chat_upstream.push(Reply::json(200, chat_completion("from chat")));
  auto to_chat = post(
      "/v1/messages",
      R"({"model":"vantrel/model/m1","max_tokens":64,"messages":[{"role":"user","content":"hello"}]})");
  ASSERT_TRUE(to_chat);
  EXPECT_EQ(to_chat->status, 200) << to_chat->body;
  ASSERT_EQ(chat_upstream.requests().size(), 1u);
  const RecordedRequest chat_sent = chat_upstream.requests()[0];
  EXPECT_EQ(chat_sent.target, "/v1/chat/completions");
  EXPECT_EQ(chat_sent.header("authorization"), "Bearer sk-real-key");
  const bj::value chat_body = parse(chat_sent.body);
  EXPECT_EQ(chat_body.at("model"), "up-m1");
  EXPECT_EQ(chat_body.at("max_tokens"), 64);
  EXPECT_EQ(chat_body.at("messages").at(0).at("role"), "user");
  const bj::value as_message = parse(to_chat->body);
  EXPECT_EQ(as_message.at("type"), "message");
  // The answer names the upstream's model, not "vantrel/model/m1" as the agent wrote it.
  EXPECT_EQ(as_message.at("model"), "up-m1");
  EXPECT_EQ(as_message.at("content").at(0).at("text"), "from chat");
  EXPECT_EQ(to_chat->header("content-type"), "application/json");

  // A chat agent served by a messages model.
  messages_upstream.push(Reply::json(200, messages_completion("from messages", "up-m2")));
  auto to_messages =
      post("/v1/chat/completions",
           R"({"model":"vantrel/model/m2","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(to_messages);
  EXPECT_EQ(to_messages->status, 200) << to_messages->body;
  ASSERT_EQ(messages_upstream.requests().size(), 1u);
  const RecordedRequest messages_sent = messages_upstream.requests()[0];
  EXPECT_EQ(messages_sent.target, "/v1/messages");
  // Where the key goes depends on the upstream's protocol: a messages upstream gets it in
  // x-api-key and no Authorization header, while the chat upstream above got it as a bearer token.
  EXPECT_EQ(messages_sent.header("x-api-key"), "sk-real-key");
  EXPECT_EQ(messages_sent.header("authorization"), std::nullopt);
  // The agent spoke chat completions and sent no such header, so this value comes from the
  // gateway.
  EXPECT_EQ(messages_sent.header("anthropic-version"), "2023-06-01");
  const bj::value messages_body = parse(messages_sent.body);
  EXPECT_EQ(messages_body.at("model"), "up-m2");
  // No output limit is invented for a messages upstream.
  EXPECT_FALSE(messages_body.as_object().contains("max_tokens"));
  const bj::value as_chat = parse(to_messages->body);
  EXPECT_EQ(as_chat.at("object"), "chat.completion");
  EXPECT_EQ(as_chat.at("choices").at(0).at("message").at("content"), "from messages");

  // A converted failure speaks the agent's protocol, with the upstream's
  // status and message.
  messages_upstream.push(Reply::json(
      400, R"({"type":"error","error":{"type":"invalid_request_error","message":"too long"}})"));
  auto rejected =
      post("/v1/chat/completions",
           R"({"model":"vantrel/model/m2","messages":[{"role":"user","content":"x"}]})");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 400);
  // The upstream's error object is laid out differently from that of chat completions. The
  // expected body is therefore built from the message text alone.
  EXPECT_EQ(parse(rejected->body),
            protocol::error(protocol::Protocol::ChatCompletions, "too long"));

  auto rows = logs(3);
  ASSERT_EQ(rows.size(), 3u);
  // Rows are newest first: rows[2] is the messages agent's request, rows[1] the chat agent's and
  // rows[0] the one the upstream rejected.
  EXPECT_EQ(rows[2].status, "success");
  EXPECT_EQ(rows[2].input_tokens, 10u);
  EXPECT_EQ(rows[1].status, "success");
  EXPECT_EQ(rows[0].status, "error");
}

// Two requests of the same protocol as the upstream: the first brings its own version and beta
// headers, the second has neither. The agent's version must take the place of the gateway's
// default and not be sent next to it, and the default must fill in when the agent sends none.
TEST_F(ForwardTest, AnthropicVersionIsSentOnceAndBetaHeadersPassWithoutConversion) {
  const std::string body =
      R"({"model":"vantrel/model/m1","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  FakeUpstream upstream;
  upstream.push(Reply::json(200, messages_completion("a")));
  upstream.push(Reply::json(200, messages_completion("b")));
  add_provider("p1", upstream, "messages");
  add_model("m1", "p1");
  start();

  ASSERT_TRUE(
      post("/v1/messages", body, "anthropic-version: 2023-01-01\r\nanthropic-beta: tools-1\r\n"));
  ASSERT_TRUE(post("/v1/messages", body));
  ASSERT_EQ(upstream.requests().size(), 2u);
  // header() gives back a single value and so could not show a header sent twice. Names are
  // compared without regard to case, as HTTP header names are.
  auto count = [](const RecordedRequest& r, std::string_view name) {
    return std::count_if(r.headers.begin(), r.headers.end(),
                         [&](const auto& f) { return iequals(f.first, name); });
  };
  const RecordedRequest with = upstream.requests()[0];
  EXPECT_EQ(count(with, "anthropic-version"), 1);
  EXPECT_EQ(with.header("anthropic-version"), "2023-01-01");
  EXPECT_EQ(with.header("anthropic-beta"), "tools-1");
  EXPECT_EQ(with.header("x-api-key"), "sk-real-key");
  const RecordedRequest without = upstream.requests()[1];
  EXPECT_EQ(count(without, "anthropic-version"), 1);
  EXPECT_EQ(without.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(logs(2).size(), 2u);
}

// A route over two models of one provider gets a 429 first and a success second. The test does not
// assume which model the route starts with: it reads the order from the recorded bodies and
// derives the ids it checks from that.
TEST_F(ForwardTest, RetryableFailureFailsOverAndCoolsTheFirstModel) {
  FakeUpstream upstream;
  Reply refused = Reply::json(429, R"({"error":{"message":"slow down"}})");
  // 120 seconds, to be found again in the circuit of the model that was refused.
  refused.headers.push_back({"Retry-After", "120"});
  upstream.push(refused);
  upstream.push(Reply::json(200, chat_completion("second")));
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  add_model("m2", "p1");
  add_route("rr", "round_robin", {"m1", "m2"});
  start();

  auto answer = post("/v1/chat/completions",
                     R"({"model":"vantrel/rr","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(parse(answer->body).at("choices").at(0).at("message").at("content"), "second");

  ASSERT_EQ(upstream.requests().size(), 2u);
  const std::string first = parse(upstream.requests()[0].body).at("model").as_string().c_str();
  const std::string second = parse(upstream.requests()[1].body).at("model").as_string().c_str();
  // Both models share one provider and one upstream, so the model name in the body is what tells
  // the attempts apart.
  EXPECT_NE(first, second);
  const std::string first_id = first.substr(3);  // "up-m1" -> "m1"

  auto rows = logs(1);
  ASSERT_EQ(rows.size(), 1u);
  // The agent's one request is one row, however many upstream calls it took. The attempts are
  // listed in the order they were made, and the row's own model and status are those of the
  // attempt that answered.
  ASSERT_EQ(rows[0].attempts.size(), 2u);
  EXPECT_EQ(rows[0].attempts[0].status, 429);
  EXPECT_EQ(rows[0].attempts[0].model, first);
  EXPECT_EQ(rows[0].attempts[1].status, 200);
  EXPECT_EQ(rows[0].model_id, second);
  EXPECT_EQ(rows[0].status, "success");

  // The refusing model cools down for the upstream's Retry-After.
  auto circuit = handle_->health.circuit(first_id);
  ASSERT_TRUE(circuit && circuit->open_until);
  const auto left = *circuit->open_until - std::chrono::steady_clock::now();
  // The lower bound allows 20 seconds for a slow run and still shows that the upstream's 120
  // seconds were taken over; the upper bound shows that nothing was added to them.
  EXPECT_GT(left, 100s);
  EXPECT_LE(left, 120s);

  auto route_events = events(2);
  ASSERT_EQ(route_events.size(), 2u);
  // Route events are kept for each attempt, so this one request leaves two. The newest comes
  // first: the success at 0 and the 429 at 1.
  EXPECT_TRUE(route_events[0].success);
  EXPECT_FALSE(route_events[1].success);

  // One failed sample for the first model, one successful for the second.
  EXPECT_TRUE(eventually([&] {
    // Works on a copy of the stored samples. For a model without samples yet, operator[] adds an
    // empty list to that copy, so the size is 0 and the wait goes on.
    auto samples = store_->read().performance_samples;
    // "up-m2" from its fifth character on is "2", so the key is the id "m2" again.
    return samples[first_id].size() == 1 && samples["m" + second.substr(4)].size() == 1;
  }));
  EXPECT_FALSE(store_->read().performance_samples[first_id][0].success);

  // While it cools, asking for that model alone is refused with a hint.
  auto refused_again = post("/v1/chat/completions",
                            R"({"model":"vantrel/model/)" + first_id + R"(","messages":[]})");
  ASSERT_TRUE(refused_again);
  EXPECT_EQ(refused_again->status, 503);
  // A fixed hint from the gateway, not the time left on the circuit, which is still over 100
  // seconds here.
  EXPECT_EQ(refused_again->header("retry-after"), "5");
  EXPECT_EQ(parse(refused_again->body).at("error").at("message"),
            "All candidates for this route are cooling down or already attempted. Retry shortly.");
  EXPECT_EQ(logs(2)[0].status_code, 503);
}

// Checks two things that are kept in memory: the plan of a request, which its attempts share, and
// the provider's key, which must give way as soon as another one is written.
TEST_F(ForwardTest, ARequestIsPlannedOnceAcrossItsAttemptsAndKeysFollowTheirWrites) {
  FakeUpstream upstream;
  upstream.push(Reply::json(500, R"({"error":{"message":"down"}})"));
  upstream.push(Reply::json(200, chat_completion("second")));
  upstream.push(Reply::json(200, chat_completion("third")));
  add_provider("p1", upstream, "chat_completions", "sk-first");
  add_model("m1", "p1");
  add_model("m2", "p1");
  add_route("rr", "round_robin", {"m1", "m2"});
  ASSERT_TRUE(store_->update([](config::AppConfig& c) {
    // Lets the agent codex ask for "team-model", which its catalog binds to the route rr. The
    // request below says which agent it comes from in the x-vantrel-agent header.
    c.agent_catalogs["codex"] = {
        config::CatalogEntry{.binding = "rr", .id = "team-model", .name = "Team"}};
  }));
  start();

  // Two attempts, one plan: the model is normalised and the agent's
  // catalog read once for the whole request.
  const std::uint64_t normalized = router::normalizations();
  const std::uint64_t looked_up = catalog_lookups();
  auto answer = post("/v1/chat/completions",
                     R"({"model":"team-model","messages":[{"role":"user","content":"hi"}]})",
                     "x-vantrel-agent: codex\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(upstream.requests().size(), 2u);
  // The differences are compared, so what the counters held before does not matter. The first
  // attempt gets a 500 and the second succeeds; planning anew for each attempt would give 2 here.
  EXPECT_EQ(router::normalizations() - normalized, 1u);
  EXPECT_EQ(catalog_lookups() - looked_up, 1u);
  EXPECT_EQ(logs(1)[0].attempts.size(), 2u);

  // The key is read from memory after the first request, and a key written
  // since is the one the next request sends.
  EXPECT_EQ(upstream.requests()[1].header("authorization"), "Bearer sk-first");
  // The gateway keeps running across this write: no restart and no change of the configuration
  // comes between it and the next request.
  ASSERT_TRUE(store_->write_secret(config::provider_account("p1"), "sk-second"));
  auto next = post("/v1/chat/completions", R"({"model":"vantrel/rr","messages":[]})");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  ASSERT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(upstream.requests()[2].header("authorization"), "Bearer sk-second");
}

// Covers two ways to run out of models. When one model fails while the other is cooling, the agent
// gets that failure as the upstream sent it. When both are cooling, nothing is sent, so there is
// no upstream answer to pass on and the gateway writes its own.
TEST_F(ForwardTest, WhenNoModelIsLeftTheEarlierFailureIsAnswered) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  add_model("m2", "p1");
  add_route("rr", "round_robin", {"m1", "m2"});
  start();
  // m2 cools down first: 401 opens its circuit at once.
  upstream.push(Reply::json(401, R"({"error":{"message":"bad key"}})"));
  auto cooled = post("/v1/chat/completions", R"({"model":"vantrel/model/m2","messages":[]})");
  ASSERT_TRUE(cooled);
  EXPECT_EQ(cooled->status, 401);

  // A 500 would normally lead to a try of the other model, but m2 is still cooling from its 401.
  upstream.push(Reply::json(500, R"({"error":{"message":"broken"}})"));
  auto answer = post("/v1/chat/completions", R"({"model":"vantrel/rr","messages":[]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(parse(answer->body), parse(R"({"error":{"message":"broken"}})"));
  auto rows = logs(2);
  ASSERT_EQ(rows.size(), 2u);
  const auto& row = rows[0];
  // One attempt and not two: the cooling m2 was passed over without a call.
  ASSERT_EQ(row.attempts.size(), 1u);
  EXPECT_EQ(row.attempts[0].status, 500);

  // Every model cooling: the gateway's own 503.
  upstream.push(Reply::json(429, R"({"error":{"message":"later"}})"));
  // Asks for m1 by its id, so that the 429 is sure to hit m1 and cool it next to m2.
  ASSERT_TRUE(post("/v1/chat/completions", R"({"model":"vantrel/model/m1","messages":[]})"));
  auto all_cooling = post("/v1/chat/completions", R"({"model":"vantrel/rr","messages":[]})");
  ASSERT_TRUE(all_cooling);
  EXPECT_EQ(all_cooling->status, 503);
  EXPECT_EQ(all_cooling->header("retry-after"), "5");
  EXPECT_EQ(parse(all_cooling->body).at("error").at("message"),
            "All candidate models are cooling down or unavailable. Retry shortly.");
  // The three are the 401, the 500 and the 429; the last request caused no call. That the 429 was
  // fetched at all also shows that the single 500 before it had not yet shut m1 out.
  EXPECT_EQ(upstream.requests().size(), 3u);
  EXPECT_EQ(logs(4)[0].status_code, 503);
}

// The upstream accepts the request but holds back the head of its answer until the gateway gives
// up. Asked for alone, the model yields a 504; on a route, the same timeout leads to a try of the
// next model.
TEST_F(ForwardTest, HeadTimeoutAnswers504AndIsRetriedOnAnotherModel) {
  FakeUpstream upstream;
  Reply silent = Reply::json(200, chat_completion("late"));
  silent.hold_head = true;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  add_model("m2", "p1");
  add_route("rr", "round_robin", {"m1", "m2"});
  // The shortest whole-second limit, since the test has to wait it out twice.
  gateway_settings([](config::GatewaySettings& g) { g.response_timeout_seconds = 1; });
  start();

  upstream.push(silent);
  auto single = post("/v1/chat/completions", R"({"model":"vantrel/model/m1","messages":[]})");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 504);
  EXPECT_EQ(
      parse(single->body),
      parse(
          R"({"error":{"code":504,"message":"Upstream response timed out","type":"vantrel_proxy_error"}})"));
  // Clears what the timeout left in m1's health, so that the route below starts with both models
  // as candidates.
  handle_->health.reset();

  // Replies are taken in the order they are queued, so the first attempt times out and the second
  // succeeds, whichever model the route picks first.
  upstream.push(silent);
  upstream.push(Reply::json(200, chat_completion("second")));
  auto retried = post("/v1/chat/completions", R"({"model":"vantrel/rr","messages":[]})");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200);
  auto rows = logs(2);
  ASSERT_EQ(rows.size(), 2u);
  const auto& row = rows[0];
  // The timed-out attempt is recorded with 504 although no status came from the upstream.
  ASSERT_EQ(row.attempts.size(), 2u);
  EXPECT_EQ(row.attempts[0].status, 504);
  EXPECT_EQ(row.attempts[1].status, 200);
}

// Four requests that fail without any upstream answer: a missing key, an unreachable provider, a
// request that cannot be converted and a model outside the agent's catalog. Each has its own
// status, and the one FakeUpstream behind p1 and p3 must end up with no requests.
TEST_F(ForwardTest, GatewayAndClientShapedFailures) {
  FakeUpstream upstream;
  // A port nothing listens on.
  vantrel::testing::RefusingPort closed;
  const std::string closed_url = closed.url("/v1");
  add_provider("p1", upstream, "chat_completions", /*key=*/"");
  add_model("m1", "p1");
  add_provider("p2", upstream, "chat_completions");
  // add_provider has just appended p2 with the fake upstream's address, so back() is p2, and its
  // address is exchanged for the closed port before the gateway starts.
  edit([&](config::AppConfig& c) { c.providers.back().base_url = closed_url; });
  add_model("m2", "p2");
  add_provider("p3", upstream, "messages");
  add_model("m3", "p3");
  start();

  // Missing key: the agent's own error shape, status 428.
  auto no_key =
      post("/v1/messages", R"({"model":"vantrel/model/m1","max_tokens":5,"messages":[]})");
  ASSERT_TRUE(no_key);
  EXPECT_EQ(no_key->status, 428);
  // The agent posted to /v1/messages, so the error takes that protocol's form although p1 speaks
  // chat completions.
  EXPECT_EQ(parse(no_key->body),
            protocol::error(protocol::Protocol::Messages,
                            "Provider p1 requires an API key. Add it in Vantrel → Providers."));

  auto unreachable = post("/v1/chat/completions", R"({"model":"vantrel/model/m2","messages":[]})");
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->status, 502);
  const std::string message =
      parse(unreachable->body).at("error").at("message").as_string().c_str();
  // Just the beginning is fixed; the reason that follows the colon is left open.
  EXPECT_TRUE(message.starts_with("Could not reach Provider p2: ")) << message;

  // A request the only targeted model's protocol cannot carry.
  auto unconvertible =
      post("/v1/chat/completions", R"({"model":"vantrel/model/m3","n":2,"messages":[]})");
  ASSERT_TRUE(unconvertible);
  // The refusal comes from the conversion, before anything is sent, and its text tells the agent
  // which part of the request is in the way: "n":2 asks for two choices.
  EXPECT_EQ(unconvertible->status, 422);
  const std::string refusal =
      parse(unconvertible->body).at("error").at("message").as_string().c_str();
  EXPECT_TRUE(refusal.starts_with(
      "No candidate supports this request. Cross-protocol conversion does not support "
      "multiple choices (n > 1)"))
      << refusal;

  // An agent header without a catalog entry for the model.
  auto not_selected = post("/v1/chat/completions", R"({"model":"up-m2","messages":[]})",
                           "x-vantrel-agent: codex\r\n");
  ASSERT_TRUE(not_selected);
  // A model with the upstream name up-m2 is configured, but naming the agent makes its own catalog
  // decide, and codex has none here.
  EXPECT_EQ(not_selected->status, 422);
  EXPECT_EQ(parse(not_selected->body).at("error").at("message"),
            "Model is not in this agent's selected model list");

  // p2's request went to the closed port, and the other three were stopped inside the gateway.
  EXPECT_TRUE(upstream.requests().empty());
  auto rows = logs(4);
  // Requests the gateway turned down itself are logged as errors too, not just those that failed
  // on the way to an upstream.
  for (const auto& row : rows) EXPECT_EQ(row.status, "error");
}

// The upstream says 200 in each case, and the body decides what the agent is told. An error with
// code 429 becomes status 429, an error without a code becomes 502, and a null error counts as
// none, so the 200 stays. The body is passed on as it came.
TEST_F(ForwardTest, ASuccessCarryingAnErrorTakesItsStatus) {
  struct Case {
    std::string answer;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"code":429,"message":"quota"}})", 429},
      {R"({"error":"quota"})", 502},
      {R"({"error":null,"choices":[]})", 200},
  };
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    upstream.push(Reply::json(200, c.answer));
    auto answer = post("/v1/chat/completions", R"({"model":"vantrel/model/m1","messages":[]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(parse(answer->body), parse(c.answer));
    // A 429 cools m1, so without the reset the next case would be refused by the gateway and its
    // queued reply never fetched.
    handle_->health.reset();
  }
  // The route event follows what the agent was told.
  auto route_events = events(3);
  // Newest first, so index 2 belongs to the first case and index 0 to the last.
  EXPECT_FALSE(route_events[2].success);
  EXPECT_FALSE(route_events[1].success);
  EXPECT_TRUE(route_events[0].success);
  EXPECT_EQ(logs(3).size(), 3u);
}

TEST_F(ForwardTest, OllamaGetsNoKeyAndASessionKeepsItsModel) {
  FakeUpstream local;
  // A key is stored on purpose: its absence from the request then follows from the provider's kind
  // and not from there being no key.
  add_provider("ollama", local, "chat_completions", "stored-but-unused",
               config::ProviderKind::Ollama);
  add_model("m1", "ollama");
  add_model("m2", "ollama");
  start();
  for (int k = 0; k < 4; ++k) local.push(Reply::json(200, chat_completion("ok")));

  // "vantrel/auto" leaves the choice between m1 and m2 to the gateway, so getting the same model
  // twice has to come from the session id sent along.
  const std::string body =
      R"({"model":"vantrel/auto","messages":[{"role":"user","content":"hi"}]})";
  ASSERT_TRUE(post("/v1/chat/completions", body, "x-vantrel-session-id: s-1\r\n"));
  ASSERT_TRUE(post("/v1/chat/completions", body, "x-vantrel-session-id: s-1\r\n"));
  EXPECT_EQ(local.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(local.requests()[0].header("x-api-key"), std::nullopt);

  auto rows = logs(2);  // newest first
  ASSERT_EQ(rows.size(), 2u);
  const auto& first = rows[1];
  const auto& second = rows[0];
  // With two models the same one could also come up by chance. The reason text below is what shows
  // that the session decided.
  EXPECT_EQ(second.model_id, first.model_id);
  EXPECT_EQ(second.reason, "Kept the model selected for this agent session.");
  EXPECT_NE(first.reason, second.reason);

  // An edit of the routing configuration starts the session afresh.
  edit([](config::AppConfig& c) { c.models[0].name = "Renamed"; });
  // Body and session id are the same as before, so the renamed model is the one difference. The
  // check is on the reason and not on the model, because a fresh choice may well fall on the same
  // one.
  ASSERT_TRUE(post("/v1/chat/completions", body, "x-vantrel-session-id: s-1\r\n"));
  rows = logs(3);
  EXPECT_NE(rows[0].reason, "Kept the model selected for this agent session.");
}

}  // namespace
}  // namespace vantrel::proxy::testing

namespace vantrel::proxy::testing {
namespace {

// Both models of a route fail in turn. Each must end up with one failed sample, though they are
// recorded at different points: the first when the request moves on, the last when it completes.
TEST_F(ForwardTest, TheLastAttemptKeepsItsPerformanceModel) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  add_model("m2", "p1");
  add_route("rr", "round_robin", {"m1", "m2"});
  start();
  upstream.push(Reply::json(500, R"({"error":{"message":"first"}})"));
  upstream.push(Reply::json(500, R"({"error":{"message":"second"}})"));

  auto answer = post("/v1/chat/completions", R"({"model":"vantrel/rr","messages":[]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  // With both models tried, the agent gets the failure of the last attempt, not of the first.
  EXPECT_EQ(parse(answer->body).at("error").at("message"), "second");
  ASSERT_EQ(upstream.requests().size(), 2u);
  // The order of the route is read from the upstream's record; taking "up-" off the name leaves
  // the configured id.
  const std::string last =
      std::string(parse(upstream.requests()[1].body).at("model").as_string()).substr(3);

  // The retried attempt gave up its model; the last one keeps it, so that
  // the request's own completion records the last model's failed sample.
  auto rows = logs(1);
  ASSERT_EQ(rows[0].attempts.size(), 2u);
  EXPECT_EQ(rows[0].model_id, "up-" + last);
  // model_id holds the upstream's name and performance_model_id the configured id, which is the
  // key the samples are stored under.
  EXPECT_EQ(rows[0].performance_model_id, last);
  EXPECT_TRUE(eventually([&] {
    auto samples = store_->read().performance_samples;
    return samples["m1"].size() == 1 && samples["m2"].size() == 1;
  }));
  // Looks at both models by id, so it holds whichever of them was tried first.
  for (const char* id : {"m1", "m2"})
    EXPECT_FALSE(store_->read().performance_samples[id][0].success) << id;
}

// These bodies are valid JSON and pass the parser, but have no members and so no model to look up.
// They must get the gateway's 422 in the usual error form, and the upstream must not be called.
TEST_F(ForwardTest, BodiesThatAreNoObjectsAreRefused) {
  FakeUpstream upstream;
  add_provider("p1", upstream, "chat_completions");
  add_model("m1", "p1");
  start();
  // The last one keeps its quotes through the raw literal, so it is a JSON string and not
  // malformed text.
  for (std::string_view body : {"null", "[]", "42", "true", R"("text")"}) {
    auto answer = post("/v1/chat/completions", body);
    ASSERT_TRUE(answer) << body;
    EXPECT_EQ(answer->status, 422) << body;
    const std::string message = parse(answer->body).at("error").at("message").as_string().c_str();
    EXPECT_TRUE(message.starts_with(
        "No candidate supports this request. Request body must be a JSON object"))
        << body << ": " << message;
  }
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(ForwardTest, AnUpstreamThatEchoesTheKeyHasItRemoved) {
  // The fixture stores "sk-real-key" for every provider.
  const std::string echo =
      R"({"error":{"message":"Incorrect API key provided: sk-real-key. Again: sk-real-key"}})";
  // Stands for both mentions of the key. Finding this whole sentence in an answer shows that the
  // two were replaced and that the rest of the message was kept.
  const std::string redacted = "Incorrect API key provided: [redacted]. Again: [redacted]";
  FakeUpstream upstream;
  add_provider("chat", upstream, "chat_completions");
  add_model("m1", "chat");
  start();
  struct Case {
    std::string name;
    Reply reply;
    std::string path;
    std::string body;
    int status;
  };
  Reply split = Reply::json(401, "");
  // Cutting at key_at + 3 and key_at + 7 gives the parts "sk-", "real" and "-key", so no chunk
  // holds the key by itself and a search made chunk by chunk would miss it.
  const std::size_t key_at = echo.find("sk-real-key");
  // The key spans three chunks.
  split.chunks = {echo.substr(0, key_at + 3), echo.substr(key_at + 3, 4), echo.substr(key_at + 7)};
  split.framing = Reply::Framing::chunked;
  // A converted stream whose error event carries the key, split inside it.
  const std::string event = "data: " + echo + "\n\n";
  const std::size_t key_in_event = event.find("sk-real-key");
  // An ordinary first chunk opens the stream before the error comes. The cut 5 characters into the
  // key leaves "sk-re" at the end of one piece and "al-key" at the start of the next.
  Reply stream_error =
      Reply::sse({vantrel::testing::chat_chunk(R"({"role":"assistant","content":""})"),
                  event.substr(0, key_in_event + 5), event.substr(key_in_event + 5)});
  // The same error text takes five ways to the agent. A 401 keeps its status whether relayed or
  // converted. Inside a 200 it has no code to take over and becomes 502. In the stream the status
  // stays 200, since ordinary output comes before the error.
  const std::vector<Case> cases = {
      {"relayed", Reply::json(401, echo), "/v1/chat/completions",
       R"({"model":"vantrel/model/m1","messages":[]})", 401},
      {"relayed in pieces", split, "/v1/chat/completions",
       R"({"model":"vantrel/model/m1","messages":[]})", 401},
      {"success carrying an error", Reply::json(200, echo), "/v1/chat/completions",
       R"({"model":"vantrel/model/m1","messages":[]})", 502},
      {"converted", Reply::json(401, echo), "/v1/messages",
       R"({"model":"vantrel/model/m1","max_tokens":5,"messages":[]})", 401},
      {"converted stream", stream_error, "/v1/messages",
       R"({"model":"vantrel/model/m1","stream":true,"max_tokens":5,"messages":[]})", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.push(c.reply);
    auto answer = post(c.path, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body.find("sk-real-key"), std::string::npos) << answer->body;
    // Searched for in the raw body, so the check works alike for a JSON answer and for a stream of
    // events.
    EXPECT_NE(answer->body.find(redacted), std::string::npos) << answer->body;
    // A 401 opens the model's circuit at once; without the reset the next case would get the
    // gateway's 503 and never reach the upstream.
    handle_->health.reset();
  }
}

}  // namespace
}  // namespace vantrel::proxy::testing
