#include "router/qel_settings_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/json.hpp"
#include "config/store_fixture.hpp"
#include "resilience/async_run.hpp"
#include "router/decision_fixtures.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::router {
namespace {

using config::ModelTier;
using vantrel::testing::FakeUpstream;
using vantrel::testing::Reply;
using vantrel::testing::run_async;

constexpr const char* kProbeFailed =
    "Qel test failed: check the endpoint, model ID, credentials and returned candidate ID";

struct SettingsCheckTest : ::testing::Test {
  boost::asio::io_context io;
  FakeUpstream qel;
  config::fixture::TempHome home;
  std::shared_ptr<config::ConfigStore> store = config::fixture::open_store(home.db_path());
  config::RoutingPolicy policy;

  void SetUp() override {
    ASSERT_TRUE(store->update([](config::AppConfig& c) {
      c.providers = {testing::provider("p1")};
      c.models = {testing::priced("m1", ModelTier::Fast), testing::priced("m2", ModelTier::Strong)};
      c.gateway.proxy_mode = "direct";
    }));
    policy.qel_endpoint = qel.url("/decide");
    policy.qel_model = "";
  }
  Result<std::string> check(std::optional<std::string> api_key) {
    return run_async(io,
                     test_qel_settings(*store, policy, std::move(api_key), no_measurements(),
                                       QelTimeouts{.preferred = std::chrono::seconds(5),
                                                   .other = std::chrono::seconds(5)}),
                     std::chrono::seconds(20));
  }
  std::string outcome(std::optional<std::string> api_key) {
    auto r = check(std::move(api_key));
    return r ? *r : "error: " + r.error().message();
  }
};

TEST_F(SettingsCheckTest, ChoiceOfAnyConfidenceNamesTheModel) {
  qel.push(Reply::json(200, R"({"choice":"m2","confidence":0.1})"));
  EXPECT_EQ(outcome("typed-key"), "Model m2");
  const auto requests = qel.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("task"),
            "Route an agent request. Endpoint=chat/completions; context_tokens=4096; tools=true; "
            "vision=false; "
            "complexity_score=0.38; signals=tool use,complex reasoning");
  EXPECT_EQ(body->at("desired_tier"), "balanced");
  EXPECT_EQ(body->at("stakes"), "low");
}

TEST_F(SettingsCheckTest, WhichKeyIsSent) {
  ASSERT_TRUE(store->write_secret(config::kQelAccount, "stored-key"));
  qel.on_request([](const auto&) { return Reply::json(200, R"({"choice":"m1"})"); });
  EXPECT_EQ(outcome("   "), "Model m1");
  EXPECT_EQ(outcome(std::nullopt), "Model m1");
  EXPECT_EQ(outcome(" typed-key\t"), "Model m1");
  const auto requests = qel.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer stored-key");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer stored-key");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer typed-key");
}

TEST_F(SettingsCheckTest, EndpointThenKey) {
  policy.qel_endpoint = "";
  EXPECT_EQ(outcome(std::nullopt), "error: Invalid Qel endpoint");
  policy.qel_endpoint = "http://192.168.1.5/decide";
  EXPECT_EQ(outcome("key"),
            "error: Qel endpoint must use HTTPS or loopback HTTP without embedded credentials");
  policy.qel_endpoint = qel.url("/decide");
  EXPECT_EQ(outcome(std::nullopt), "error: Enter a Qel access key");
  EXPECT_EQ(outcome(" "), "error: Enter a Qel access key");
  EXPECT_TRUE(qel.requests().empty());
}

TEST_F(SettingsCheckTest, GatewaySettingsThatMakeNoClient) {
  ASSERT_TRUE(store->update([](config::AppConfig& c) { c.gateway.proxy_mode = "Direct"; }));
  EXPECT_EQ(outcome("key"), "error: Invalid proxy mode");
}

TEST_F(SettingsCheckTest, EveryProbeFailureHasOneText) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing may be sent
    std::function<void(config::RoutingPolicy&, config::ConfigStore&)> setup;
    const char* cause;
  };
  const Case cases[] = {
      {"no usable choice", Reply::json(200, R"({"choice":"elsewhere","confidence":0.9})"), nullptr,
       "Qel did not return a valid candidate ID"},
      {"refused", Reply::json(401, "{}"), nullptr, "Vantrel rejected the route request"},
      {"invalid confidence", Reply::json(200, R"({"choice":"m1","confidence":2})"), nullptr,
       "Invalid Qel confidence"},
      {"decisions without a model", std::nullopt,
       [this](config::RoutingPolicy& p, config::ConfigStore&) {
         p.qel_endpoint = qel.url("/api/alpha/decisions");
       },
       "OpenRouter Decisions requires a model ID"},
      {"no enabled model", std::nullopt,
       [](config::RoutingPolicy&, config::ConfigStore& s) {
         ASSERT_TRUE(s.update([](config::AppConfig& c) { c.models.clear(); }));
       },
       "Add an enabled model before testing Qel"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    if (c.reply) qel.push(*c.reply);
    if (c.setup) c.setup(policy, *store);
    auto r = check("key");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), kProbeFailed) << c.name;
    EXPECT_EQ(r.error().lines().end()[-2], c.cause) << c.name;
    if (c.reply) ++sent;
    EXPECT_EQ(qel.requests().size(), sent) << c.name;
  }
}

TEST_F(SettingsCheckTest, StoresNothing) {
  const config::AppConfig before = store->read();
  policy.decision_preference = "quality";
  policy.use_qel_when_ambiguous = true;
  qel.push(Reply::json(200, R"({"choice":"m1"})"));
  EXPECT_EQ(outcome("typed-key"), "Model m1");
  EXPECT_EQ(store->read(), before);
  EXPECT_FALSE(store->read_secret(config::kQelAccount));
}

}  // namespace
}  // namespace vantrel::router
