/*
 * Runs route previews against a real config store in a temporary home and compares them with what
 * a gateway attempt would decide on the same configuration. Each test edits the stored
 * configuration, then asks for a preview, so the preview has to pick up the change from the store.
 * The later tests take away the cost logs and the client settings in turn and expect a local
 * decision instead of an error. A last test, without the fixture, pins the JSON text of a
 * decision.
 */
#include "router/preview.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/store_fixture.hpp"
#include "resilience/async_run.hpp"
#include "router/decision_fixtures.hpp"
#include "router/resolve.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::router {
namespace {

using config::ModelTier;
using testing::request;
using vantrel::testing::FakeUpstream;
using vantrel::testing::Reply;
using vantrel::testing::run_async;

// Holds two fast models on one provider and a round-robin route over both, so a changed pick comes
// from rotation and not from tier.
struct PreviewTest : ::testing::Test {
  boost::asio::io_context io;
  boost::asio::thread_pool blocking{1};
  config::fixture::TempHome home;
  std::shared_ptr<config::ConfigStore> store = config::fixture::open_store(home.db_path());

  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs on a half-built
    // configuration.
    ASSERT_TRUE(store->update([](config::AppConfig& c) {
      c.providers = {testing::provider("p1")};
      c.providers[0].name = "Provider One";
      c.models = {testing::priced("a", ModelTier::Fast), testing::priced("b", ModelTier::Fast)};
      c.routes = {testing::rule("rr", "round_robin", {"a", "b"})};
      c.gateway.proxy_mode = "direct";
    }));
  }
  // The body of a destructor runs before the members are destroyed, so work still on the pool ends
  // while `store` and `home` exist.
  ~PreviewTest() override { blocking.join(); }

  Result<RouteDecision> preview(RoutePreviewInput in) {
    return run_async(io, preview_route(*store, std::move(in), blocking.get_executor()),
                     std::chrono::seconds(20));
  }
  // Folds success and failure into one string, so a single comparison also shows the message when
  // a preview fails.
  std::string chosen(RoutePreviewInput in) {
    auto r = preview(std::move(in));
    return r ? r->model_id : "error: " + r.error().message();
  }
  // What a gateway attempt would decide now, on the stored configuration.
  std::string gateway_pick(const RoutePreviewInput& in) {
    // A named copy, because `decide` is given a reference that must stay valid until `run_async`
    // returns.
    const config::AppConfig copy = store->read();
    auto r = run_async(io, decide(copy, in, RoutingServices{}));
    return r ? r->decision.model_id : "error: " + r.error().message();
  }
};

// The gateway sees a, b, a and the previews see a, b, a, b. With one shared counter the first
// preview would already return b, since the gateway had just taken a.
TEST_F(PreviewTest, RotatesOnItsOwnCounters) {
  const RoutePreviewInput rr = request("vantrel/rr");
  EXPECT_EQ(gateway_pick(rr), "a");
  EXPECT_EQ(chosen(rr), "a");
  EXPECT_EQ(chosen(rr), "b");
  EXPECT_EQ(chosen(rr), "a");
  // The previews did not move the gateway's rotation.
  EXPECT_EQ(gateway_pick(rr), "b");
  EXPECT_EQ(gateway_pick(rr), "a");
  EXPECT_EQ(chosen(rr), "b");
}

TEST_F(PreviewTest, FormsOfTheRequestedModel) {
  auto global = preview(request());
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->reason.starts_with("Balanced:"));
  EXPECT_EQ(global->provider_name, "Provider One");

  auto direct = preview(request("vantrel/model/b"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->model_id, "b");
  EXPECT_EQ(direct->reason, "Used the model directly selected for this agent.");

  // A disabled route and an unknown one give the same message, which names the route without its
  // "vantrel/" prefix.
  ASSERT_TRUE(store->update([](config::AppConfig& c) { c.routes[0].enabled = false; }));
  EXPECT_EQ(chosen(request("vantrel/rr")), "error: Route is unavailable: rr");
  EXPECT_EQ(chosen(request("vantrel/gone")), "error: Route is unavailable: gone");
}

TEST_F(PreviewTest, CostRouteWithoutReadableLogs) {
  ASSERT_TRUE(store->update([](config::AppConfig& c) {
    c.policy.decision_preference = "cost";
    // The fixture models carry no prices, and the estimate expected below needs them.
    for (auto& m : c.models) m.input_cost_per_million = m.output_cost_per_million = 1;
  }));
  config::fixture::raw_run(home.db_path(), "DROP TABLE request_logs");
  // Proves that reading the logs does fail now; otherwise the test could pass without reaching the
  // case.
  ASSERT_FALSE(store->recent_cost_logs());
  auto r = preview(request());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source, "local");
  EXPECT_TRUE(r->estimated_cost.has_value());
}

TEST_F(PreviewTest, DecisionServiceThroughTheGatewaySettings) {
  FakeUpstream qel;
  ASSERT_TRUE(store->write_secret(config::kQelAccount, "stored-key"));
  ASSERT_TRUE(store->update([&qel](config::AppConfig& c) {
    c.routes.push_back(testing::rule("smart", "qel", {"a", "b"}));
    c.policy.qel_endpoint = qel.url("/decide");
    c.policy.qel_model = "";
  }));
  // The reply is queued before the preview starts, so it is ready when the request arrives.
  qel.push(Reply::json(200, R"({"choice":"b","confidence":0.9})"));
  auto r = preview(request("vantrel/smart"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "qel");
  EXPECT_EQ(r->model_id, "b");
  ASSERT_EQ(qel.requests().size(), 1u);
  EXPECT_EQ(qel.requests()[0].header("authorization"), "Bearer stored-key");

  // Settings that make no client leave the service unreachable: the local
  // choice, and nothing sent.
  ASSERT_TRUE(store->update([](config::AppConfig& c) { c.gateway.proxy_mode = "bogus"; }));
  r = preview(request("vantrel/smart"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "local");
  EXPECT_TRUE(r->reason.starts_with(
      "Qel unavailable or returned an invalid candidate; used local selection."))
      << r->reason;
  EXPECT_EQ(qel.requests().size(), 1u);
}

TEST(RouteDecisionJson, DeclaredKeyOrderAndNulls) {
  // Designated initializers must follow declaration order, so this list shows the same order as
  // the expected keys.
  RouteDecision d{.model_id = "m1",
                  .model_name = "Model One",
                  .provider_name = "P",
                  .tier = ModelTier::Strong,
                  .source = "qel",
                  .confidence = 0.5,
                  .reason = "why",
                  .estimated_cost = std::nullopt,
                  .estimated_savings = 0};
  std::string text;
  json::Out out(text);
  write_value(out, d);
  EXPECT_EQ(
      text,
      R"({"model_id":"m1","model_name":"Model One","provider_name":"P","tier":"strong","source":"qel",)"
      R"("confidence":0.5,"reason":"why","estimated_cost":null,"estimated_savings":0.0})");
  d.estimated_cost = 0.25;
  // JSON has no NaN, so the writer has to emit null for it.
  d.confidence = std::numeric_limits<double>::quiet_NaN();
  text.clear();
  json::Out again(text);
  write_value(again, d);
  EXPECT_NE(text.find(R"("confidence":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("estimated_cost":0.25,)"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantrel::router
