/*
 * Checks the dashboard snapshot that is assembled from the application state: stored
 * configuration, credentials, gateway slot, agent detection and recovery notice. The fixture opens
 * a real store in a temporary home, and each test fills in the parts of the state it needs before
 * take() runs the coroutine to its end. The results are compared as fields and, in the last test,
 * as the exact JSON text.
 */
#include "lib/snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/store_fixture.hpp"

namespace vantrel::lib {
namespace {

namespace asio = boost::asio;
using ::testing::StartsWith;

// A gateway slot with fixed answers, as the gateway module's slot would give.
class FakeSlot final : public proxy::GatewaySlot {
 public:
  bool task_running = false;
  bool pause_flag = false;
  std::vector<json::RawJson> circuits;

  asio::awaitable<bool> running() override { co_return task_running; }
  // A pause counts just while the task runs, so a set flag alone does not report a paused gateway.
  asio::awaitable<bool> paused() override { co_return task_running&& pause_flag; }
  asio::awaitable<std::vector<json::RawJson>> health() override { co_return circuits; }
};

// Runs the coroutine on a private io_context in the calling thread. run() returns once the work is
// finished, so get() does not block, and it rethrows an exception from the coroutine.
DashboardSnapshot take(const AppState& state) {
  asio::io_context io;
  auto future = asio::co_spawn(io, snapshot(state), asio::use_future);
  io.run();
  return future.get();
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = config::fixture::open_store(home_.db_path());
    ASSERT_TRUE(store_);
    // The state shares the fixture's store, so changes a test makes through store_ show up in the
    // next snapshot.
    state_.store = store_;
  }
  // Declared before the store, so it is destroyed after it and the database's directory outlasts
  // the fixture's handles.
  config::fixture::TempHome home_;
  std::shared_ptr<config::ConfigStore> store_;
  AppState state_;
};

TEST_F(SnapshotTest, NoGatewayNoAgentsNoNotice) {
  ASSERT_TRUE(store_->update([](config::AppConfig& c) { c.port = 9526; }));
  const DashboardSnapshot s = take(state_);
  // The port set above must appear both as a number and inside the base URL.
  EXPECT_EQ(s.proxy, (ProxyStatus{false, false, 9526, "http://127.0.0.1:9526"}));
  EXPECT_TRUE(s.health.empty());
  EXPECT_TRUE(s.agents.empty());
  EXPECT_EQ(s.recovery_notice, std::nullopt);
  EXPECT_EQ(s.install_id, store_->read().install_id);
  EXPECT_THAT(s.body(),
              StartsWith(R"({"recovery_notice":null,"gateway":{"connect_timeout_seconds":10,)"));
}

TEST_F(SnapshotTest, KeyFlagsComeFromTheCredentials) {
  ASSERT_TRUE(store_->update([](config::AppConfig& c) {
    auto add = [&](std::string id, config::ProviderKind kind) {
      config::Provider p;
      p.id = std::move(id);
      p.kind = kind;
      p.has_api_key = true;  // stored flags are ignored
      c.providers.push_back(p);
    };
    // Has no stored secret, yet its flag is expected to be true: for this kind no key is needed.
    add("local", config::ProviderKind::Ollama);
    add("keyed", config::ProviderKind::OpenRouter);
    add("empty", config::ProviderKind::OpenAiCompatible);
    add("none", config::ProviderKind::OpenAiCompatible);
    c.policy.has_vantrel_key = true;
  }));
  ASSERT_TRUE(store_->write_secret(config::provider_account("keyed"), "sk"));
  // An empty secret is stored on purpose: it must count the same as having none.
  ASSERT_TRUE(store_->write_secret(config::provider_account("empty"), ""));

  DashboardSnapshot s = take(state_);
  std::vector<bool> flags;
  for (const auto& p : s.providers) flags.push_back(p.has_api_key);
  // In the order added: local, keyed, empty, none. The flag that was stored as true for all four
  // does not show through.
  EXPECT_THAT(flags, ::testing::ElementsAre(true, true, false, false));
  EXPECT_FALSE(s.policy.has_vantrel_key);

  // The policy flag follows its own account: false before this write despite the stored true, and
  // true after it.
  ASSERT_TRUE(store_->write_secret(config::kQelAccount, "qel-key"));
  EXPECT_TRUE(take(state_).policy.has_vantrel_key);
  // The stored document keeps what it had; the snapshot is only a view.
  EXPECT_TRUE(store_->read().providers.at(3).has_api_key);
}

TEST_F(SnapshotTest, GatewayRunningPausedAndFinished) {
  auto slot = std::make_shared<FakeSlot>();
  slot->circuits = {json::RawJson{R"({"model_id":"m1","state":"cooldown"})"}};
  // The slot is shared, so the flags changed below take effect in later snapshots without setting
  // the state again.
  state_.proxy_slot = slot;

  slot->task_running = true;
  DashboardSnapshot s = take(state_);
  EXPECT_TRUE(s.proxy.running);
  EXPECT_FALSE(s.proxy.paused);

  slot->pause_flag = true;
  s = take(state_);
  EXPECT_TRUE(s.proxy.running);
  EXPECT_TRUE(s.proxy.paused);

  slot->task_running = false;  // server task ended, handle still in the slot
  s = take(state_);
  EXPECT_FALSE(s.proxy.running);
  EXPECT_FALSE(s.proxy.paused);
  // Circuit health is still reported after the task has ended, as long as the slot is there.
  EXPECT_EQ(s.health, slot->circuits);
}

TEST_F(SnapshotTest, BodyWritesEveryKeyInOrderWithSeamsCarriedUnchanged) {
  // Both hooks put the port into their result, which shows that they are called with the current
  // configuration's port. The doubled braces are fmt's escape for literal ones.
  state_.detect_agents = [](const config::AppConfig& c) {
    return std::vector<json::RawJson>{
        json::RawJson{fmt::format(R"({{"id":"codex","port":{}}})", c.port)}};
  };
  state_.recovery_notice = [](std::uint16_t port) {
    return std::optional<std::string>(fmt::format("restored after crash on {}", port));
  };
  config::RouteEvent e;
  e.id = "r1";
  e.success = true;
  ASSERT_TRUE(store_->add_event(e));

  // The two numbers are the imported and skipped counts, written after the snapshot.
  ImportResult result{take(state_), 2, 1};
  const std::string body = result.body();
  const auto s = result.snapshot;
  // Parts with their own serialiser, and the install id, are taken from the snapshot. The rest is
  // spelled out, so a changed key order or a re-encoded agent entry breaks the comparison.
  const std::string expected =
      R"({"snapshot":{"recovery_notice":"restored after crash on 9527","gateway":)" +
      json::to_json(s.gateway) +
      R"(,"health":[],"agent_catalogs":{},"providers":[],"models":[],"routes":[],"policy":)" +
      json::to_json(s.policy) +
      R"(,"proxy":{"running":false,"paused":false,"port":9527,"base_url":"http://127.0.0.1:9527"},)"
      R"("agents":[{"id":"codex","port":9527}],"events":[)" +
      json::to_json(e) + R"(],"install_id":")" + s.install_id + R"("},"imported":2,"skipped":1})";
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace vantrel::lib
