// The exchange with the decision service against a scripted service on
// loopback: what is sent, how each answer form is read, and how every
// failure ends in the local choice.

#include "router/qel_exchange.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "common/json.hpp"
#include "resilience/async_run.hpp"
#include "router/decision_fixtures.hpp"
#include "router/global_decision.hpp"
#include "router/resolve.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::router {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using config::ModelTier;
using vantrel::testing::FakeUpstream;
using vantrel::testing::Reply;
using vantrel::testing::run_async;

constexpr const char* kKey = "qel-key-123";
constexpr const char* kPromptMarker = "zebra-quartz-marker";
constexpr const char* kFallbackPrefix =
    "Qel unavailable or returned an invalid candidate; used local selection. ";

std::string chat_answer(std::string_view content) {
  std::string body = R"({"choices":[{"message":{"role":"assistant","content":)";
  json::write_string(body, content);
  return body + "}}]}";
}

struct ExchangeTest : ::testing::Test {
  boost::asio::io_context io;
  FakeUpstream qel;
  resilience::Client client = testing::direct_client();
  config::AppConfig config = testing::catalogue(
      {testing::priced("m1", ModelTier::Fast), testing::priced("m2", ModelTier::Balanced)});
  // Scores 0.48 (tools, "debug", medium context): ambiguous.
  RoutePreviewInput input =
      testing::request(std::nullopt, std::string("debug ") + kPromptMarker, true, 10000);

  void SetUp() override {
    config.install_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    config.policy.use_qel_when_ambiguous = true;
    use_endpoint("/v1/chat/completions", "router-model");
  }
  void use_endpoint(std::string_view path, std::string model) {
    config.policy.qel_endpoint = qel.url(path);
    config.policy.qel_model = std::move(model);
  }

  QelOutcome ask(QelTimeouts timeouts = {}, const resilience::Client* through = nullptr) {
    const auto candidates = eligible_models(config, input);
    const Classification classification = classify(input);
    return run_async(io,
                     ask_qel(through ? through : &client, config, input, candidates, classification,
                             kKey, no_measurements(), timeouts),
                     std::chrono::seconds(20));
  }
  ResolvedRoute decide_with_key() {
    RoutingServices services;
    services.client = &client;
    services.qel_key = kKey;
    services.qel_timeouts = {.preferred = 2s, .other = 2s};
    auto r = run_async(io, decide(config, input, services), std::chrono::seconds(20));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ResolvedRoute{};
  }
  std::string error_of(const QelOutcome& outcome) const {
    return outcome ? "no error" : outcome.error().message();
  }
};

TEST_F(ExchangeTest, ChatFormRequestAndAnswer) {
  qel.push(Reply::json(200, chat_answer("```json\n{\"choice\":\"m2\",\"confidence\":0.8}\n```")));
  const QelOutcome outcome = ask();
  ASSERT_TRUE(outcome && *outcome) << error_of(outcome);
  EXPECT_EQ((*outcome)->candidate.model->id, "m2");
  EXPECT_EQ((*outcome)->confidence, 0.8);

  const auto requests = qel.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body.find(kPromptMarker), std::string::npos);
  const bj::value body = *json::parse(sent.body);
  EXPECT_EQ(body.at("model"), "router-model");
  EXPECT_EQ(body.at("max_tokens"), 128);
  const auto state = json::parse(body.at("messages").at(1).at("content").as_string());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("candidates").as_array().size(), 2u);
  EXPECT_TRUE(std::string_view(state->at("task").as_string())
                  .ends_with("signals=tool use,complex reasoning"));
}

TEST_F(ExchangeTest, DecisionsFormRequestAndAnswer) {
  use_endpoint("/api/alpha/decisions/", "  router-model  ");
  qel.push(
      Reply::json(200, R"({"answers":{"route":{"type":"choice","choice":"m1","confidence":1}}})"));
  const QelOutcome outcome = ask();
  ASSERT_TRUE(outcome && *outcome) << error_of(outcome);
  EXPECT_EQ((*outcome)->candidate.model->id, "m1");
  EXPECT_EQ((*outcome)->confidence, 1.0);
  const bj::value body = *json::parse(qel.requests().at(0).body);
  EXPECT_EQ(body.at("model"), "router-model");
  EXPECT_TRUE(body.at("questions").at("route").at("criteria").as_object().contains("m2"));
  EXPECT_EQ(qel.requests()[0].body.find(kPromptMarker), std::string::npos);

  qel.push(Reply::json(200, R"({"answers":{"route":{"type":"choice","choice":"m1"}}})"));
  EXPECT_EQ(error_of(ask()), "Missing Qel confidence");
}

TEST_F(ExchangeTest, BareStateFormRequestAndAnswer) {
  use_endpoint("/decide", " ");
  qel.push(Reply::json(200, R"({"data":{"decision":{"selected":"m2"}}})"));
  const QelOutcome outcome = ask();
  ASSERT_TRUE(outcome && *outcome) << error_of(outcome);
  EXPECT_EQ((*outcome)->candidate.model->id, "m2");
  EXPECT_FALSE((*outcome)->confidence);
  const bj::value body = *json::parse(qel.requests().at(0).body);
  EXPECT_TRUE(body.as_object().contains("candidates"));
  EXPECT_FALSE(body.as_object().contains("model"));
  EXPECT_EQ(qel.requests()[0].header("authorization"), std::string("Bearer ") + kKey);
}

TEST_F(ExchangeTest, RefusedAndUnreadableAnswers) {
  qel.push(Reply::json(500, R"({"error":"down"})"));
  EXPECT_EQ(error_of(ask()), "Vantrel rejected the route request");
  qel.push(Reply::json(404, "{}"));
  EXPECT_EQ(error_of(ask()), "Vantrel rejected the route request");
  qel.push(Reply::json(200, "<html>"));
  EXPECT_EQ(error_of(ask()), "parse Vantrel response");
  qel.push(Reply::json(200, chat_answer("m2, I think")));
  EXPECT_EQ(error_of(ask()), "Invalid Qel model decision");
  // A redirect is never followed, least of all with the key.
  qel.push(Reply::redirect(302, qel.url("/elsewhere")));
  EXPECT_EQ(error_of(ask()), "parse Vantrel response");
  EXPECT_EQ(qel.requests().size(), 5u);
}

TEST_F(ExchangeTest, EachPreferenceHasItsOwnLimit) {
  struct Case {
    const char* preference;
    QelTimeouts timeouts;
  };
  // The other limit is far beyond the test's bound: using it would fail the test.
  const Case cases[] = {
      {"", {.preferred = 60s, .other = 100ms}},
      {"Speed", {.preferred = 60s, .other = 100ms}},
      {"speed", {.preferred = 100ms, .other = 60s}},
      {"cost", {.preferred = 100ms, .other = 60s}},
      {"quality", {.preferred = 100ms, .other = 60s}},
  };
  for (const Case& c : cases) {
    config.policy.decision_preference = c.preference;
    Reply held = Reply::json(200, R"({"choices":[]})");
    held.hold_head = true;
    qel.push(held);
    const QelOutcome outcome = ask(c.timeouts);
    EXPECT_EQ(error_of(outcome), "call Vantrel") << c.preference;
  }
}

TEST_F(ExchangeTest, AnswerBodyPastTheLimit) {
  Reply slow = Reply::json(200, "");
  slow.chunks = {R"({"choices":)", R"([]})"};
  slow.hold_before = 1;
  qel.push(slow);
  EXPECT_EQ(error_of(ask({.preferred = 60s, .other = 100ms})), "parse Vantrel response");
}

TEST_F(ExchangeTest, KeyOnlyForAnAcceptableEndpoint) {
  config.policy.qel_endpoint =
      fmt::format("http://user:pw@127.0.0.1:{}/v1/chat/completions", qel.port());
  EXPECT_EQ(error_of(ask()), "call Vantrel");
  EXPECT_TRUE(qel.requests().empty());

  use_endpoint("/v1/chat/completions", "m");
  const auto candidates = eligible_models(config, input);
  const QelOutcome without_client = run_async(
      io, ask_qel(nullptr, config, input, candidates, classify(input), kKey, no_measurements()));
  EXPECT_EQ(error_of(without_client), "call Vantrel");
  EXPECT_TRUE(qel.requests().empty());
}

TEST_F(ExchangeTest, DecisionAcceptsAnAnswerOrFallsBack) {
  qel.push(Reply::json(200, chat_answer(R"({"choice":"m1","confidence":0.9})")));
  ResolvedRoute r = decide_with_key();
  EXPECT_EQ(r.decision.source, "qel");
  EXPECT_EQ(r.decision.model_id, "m1");
  EXPECT_EQ(r.decision.confidence, 0.9);

  // The local choice is the balanced m2; every failure keeps it.
  qel.push(Reply::json(500, "{}"));
  r = decide_with_key();
  EXPECT_EQ(r.decision.source, "local");
  EXPECT_EQ(r.decision.model_id, "m2");
  EXPECT_TRUE(r.decision.reason.starts_with(kFallbackPrefix)) << r.decision.reason;

  Reply held = Reply::json(200, "{}");
  held.hold_head = true;
  qel.push(held);
  config.policy.decision_preference = "";
  RoutingServices services;
  services.client = &client;
  services.qel_key = kKey;
  services.qel_timeouts = {.preferred = 60s, .other = 100ms};
  auto timed_out = run_async(io, decide(config, input, services), std::chrono::seconds(20));
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->decision.model_id, "m2");
  EXPECT_TRUE(timed_out->decision.reason.starts_with(kFallbackPrefix));
  EXPECT_EQ(qel.requests().size(), 3u);
}

TEST_F(ExchangeTest, QelRouteAsksOnceWithTheKey) {
  config.policy.use_qel_when_ambiguous = false;
  config::RouteRule rule = testing::rule("smart", "qel", {"m1", "m2"});
  rule.automatic_policy = config.policy;
  rule.automatic_policy->decision_preference = "quality";
  config.routes = {rule};
  input = testing::request("vantrel/smart", "rename a variable");

  qel.push(Reply::json(200, chat_answer(R"({"choice":"m1","confidence":0.7})")));
  ResolvedRoute r = decide_with_key();
  EXPECT_EQ(r.decision.model_id, "m1");
  EXPECT_EQ(r.decision.reason, "Qel selected a candidate using the quality preference.");

  // No usable answer under "quality": the rotation picks, without asking again.
  qel.push(Reply::json(200, chat_answer(R"({"choice":"nobody"})")));
  r = decide_with_key();
  EXPECT_EQ(r.decision.reason,
            "Qel unavailable or returned an invalid candidate; fell back to equal load "
            "balancing among eligible candidates.");
  EXPECT_EQ(qel.requests().size(), 2u);
  for (const auto& sent : qel.requests())
    EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
}

}  // namespace
}  // namespace vantrel::router
