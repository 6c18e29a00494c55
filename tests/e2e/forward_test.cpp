// The `vantrel` binary forwards agents' requests: providers, models, routes
// and keys are stored in the temporary HOME's database before the start;
// fake upstreams on loopback answer; the request-log rows and route events
// are read back from the same database.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "config/store.hpp"
#include "e2e/forward_support.hpp"

namespace vantrel::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

TEST(ForwardingBinary, AnswersSameAndCrossProtocolRequestsAndFailsOver) {
  TempHome home;
  FakeUpstream chat;
  FakeUpstream anthropic;
  {
    auto store = open_store(home);
    ASSERT_TRUE(store);
    configure(**store, [&](config::AppConfig& c) {
      c.providers.push_back(provider("chat", chat, "chat_completions"));
      c.providers.push_back(provider("anthropic", anthropic, "messages"));
      c.models.push_back(model("m1", "chat", 2.0, 8.0));
      c.models.push_back(model("m2", "chat"));
      c.models.push_back(model("m3", "anthropic"));
      c.routes.push_back(route("rr", "round_robin", {"m1", "m2"}));
    });
    ASSERT_TRUE((*store)->write_secret(config::provider_account("chat"), "sk-chat"));
    ASSERT_TRUE((*store)->write_secret(config::provider_account("anthropic"), "sk-anthropic"));
  }
  VantrelProcess vantrel(home.path(), {"--port", "0"});
  auto port = vantrel.listening_port();
  ASSERT_TRUE(port) << vantrel.standard_error();

  // Same protocol: the body goes up with only "model" replaced, with the
  // real key, and the upstream's answer comes back.
  const std::string body =
      R"({"model":"vantrel/model/m1","messages":[{"role":"user","content":"hello"}],"top_p":1})";
  chat.push(Reply::json(200, chat_answer("same")));
  auto same =
      post(*port, "/v1/chat/completions", body, "Authorization: Bearer vantrel-local-codex\r\n");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(*json::parse(same->body), *json::parse(chat_answer("same")));
  EXPECT_EQ(same->header("x-vantrel-model"), "up-m1");
  ASSERT_EQ(chat.requests().size(), 1u);
  EXPECT_EQ(chat.requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(chat.requests()[0].header("authorization"), "Bearer sk-chat");
  bj::value expected = *json::parse(body);
  expected.as_object()["model"] = "up-m1";
  EXPECT_EQ(*json::parse(chat.requests()[0].body), expected);

  // Across protocols: a chat agent on a messages model.
  anthropic.push(Reply::json(200, messages_answer("across")));
  auto across = post(*port, "/v1/chat/completions",
                     R"({"model":"vantrel/model/m3","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(across);
  EXPECT_EQ(across->status, 200) << across->body;
  EXPECT_EQ(json::parse(across->body)->at("choices").at(0).at("message").at("content"), "across");
  ASSERT_EQ(anthropic.requests().size(), 1u);
  EXPECT_EQ(anthropic.requests()[0].header("x-api-key"), "sk-anthropic");

  // And the other way: a messages agent on a chat-completions model.
  chat.push(Reply::json(200, chat_answer("back")));
  auto back = post(
      *port, "/v1/messages",
      R"({"model":"vantrel/model/m2","max_tokens":32,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200) << back->body;
  EXPECT_EQ(json::parse(back->body)->at("content").at(0).at("text"), "back");
  ASSERT_EQ(chat.requests().size(), 2u);
  EXPECT_EQ(json::parse(chat.requests()[1].body)->at("max_tokens"), 32);

  // Failover on a rotating route: 429 with Retry-After, then 200.
  Reply refused = Reply::json(429, R"({"error":{"message":"slow down"}})");
  refused.headers.push_back({"Retry-After", "60"});
  chat.push(refused);
  chat.push(Reply::json(200, chat_answer("failover")));
  auto failover = post(*port, "/v1/chat/completions",
                       R"({"model":"vantrel/rr","messages":[{"role":"user","content":"x"}]})");
  ASSERT_TRUE(failover);
  EXPECT_EQ(failover->status, 200);

  auto rows = wait_for_rows(home, 4);
  ASSERT_EQ(rows.size(), 4u);
  const config::RequestLog& failed_over = rows[0];
  ASSERT_EQ(failed_over.attempts.size(), 2u);
  EXPECT_EQ(failed_over.attempts[0].status, 429);
  EXPECT_EQ(failed_over.attempts[1].status, 200);
  EXPECT_EQ(failed_over.status, "success");
  const config::RequestLog& first = rows[3];
  EXPECT_EQ(first.status, "success");
  EXPECT_EQ(first.agent, "codex");
  EXPECT_EQ(first.input_tokens, 10u);
  EXPECT_EQ(first.output_tokens, 5u);
  ASSERT_TRUE(first.estimated_cost);
  EXPECT_DOUBLE_EQ(*first.estimated_cost, (10 * 2.0 + 5 * 8.0) / 1e6);
  ASSERT_EQ(first.attempts.size(), 1u);

  // Five upstream answers, five route events; the 429 one unsuccessful.
  auto events = wait_for_events(home, 5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(events[0].success);
  EXPECT_FALSE(events[1].success);

  // The model that refused cools down: asked for alone, it is refused.
  const std::string cooled = failed_over.attempts[0].model.substr(3);
  auto refused_again = post(*port, "/v1/chat/completions",
                            R"({"model":"vantrel/model/)" + cooled + R"(","messages":[]})");
  ASSERT_TRUE(refused_again);
  EXPECT_EQ(refused_again->status, 503);
  EXPECT_EQ(refused_again->header("retry-after"), "5");

  vantrel.signal(SIGTERM);
  EXPECT_EQ(vantrel.wait_exit(8s), 0);
  EXPECT_EQ(vantrel.standard_error(), "");
}

}  // namespace
}  // namespace vantrel::testing
