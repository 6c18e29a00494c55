// The gateway auto-start task: a gateway in the slot, agents reconnected on
// the blocking pool, failures on standard error and (for reconnection) to
// the page.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "lib/startup.hpp"
#include "proxy/slot.hpp"

namespace vantrel::lib {
namespace {

namespace asio = boost::asio;

// Runs the event loop on its own thread while the test thread blocks on futures, with a separate
// pool for blocking work. Each test gets its own store, slot and temporary directory.
class AutoStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs this writable string, and dir_ takes
    // the name only afterwards.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-autostart-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    auto store = config::ConfigStore::open(dir_ / "vantrel.db");
    ASSERT_TRUE(store);
    store_ = *store;
    // Port 0 lets the system choose a free port, so tests do not collide with other listeners.
    set_port(0);
    slot_ = std::make_shared<proxy::Slot>(io_);
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Stop whatever gateway the test left in the slot.
    asio::co_spawn(
        io_,
        [slot = slot_]() -> asio::awaitable<void> {
          auto lock = co_await slot->lock();
          if (lock.handle()) {
            // Moves the handle out before stopping it, while the lock is still held.
            auto handle = std::move(*lock.handle());
            // A moved-from optional still counts as holding a value; without the reset the slot
            // would seem occupied.
            lock.handle().reset();
            co_await std::move(handle).stop();
          }
        },
        asio::use_future)
        .get();
    // The gateway had to stop while the loop was running. Dropping the guard now lets run() return
    // once its work is done, so the join can finish.
    work_.reset();
    io_thread_.join();
    pool_.join();
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void set_port(std::uint16_t port) {
    ASSERT_TRUE(store_->update([port](config::AppConfig& c) { c.port = port; }));
  }

  // Blocks until the task ends, so a test reads events_ only afterwards. The result tells whether
  // a gateway is running: it stays true when only the reconnection fails.
  bool run_auto_start(AgentServices agents) {
    return asio::co_spawn(
               io_,
               gateway_auto_start(io_, pool_.get_executor(), store_, slot_, std::move(agents),
                                  [this](std::string_view name, boost::json::value payload) {
                                    events_.emplace_back(std::string(name), std::move(payload));
                                  }),
               asio::use_future)
        .get();
  }

  bool slot_holds_gateway() {
    return asio::co_spawn(io_, slot_->running(), asio::use_future).get();
  }

  std::filesystem::path dir_;
  asio::io_context io_;
  // Keeps run() from returning while the loop is idle between calls. It is built from io_, so it
  // must be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_{1};
  std::thread io_thread_;
  std::shared_ptr<config::ConfigStore> store_;
  std::shared_ptr<proxy::Slot> slot_;
  // Name and payload of each event the task sent to the page, in order.
  std::vector<std::pair<std::string, boost::json::value>> events_;
};

TEST_F(AutoStart, StartsTheGatewayAndReconnectsOnTheBlockingPool) {
  // Atomic because the pool thread increments it while the test thread reads it.
  std::atomic<int> calls = 0;
  std::thread::id reconnect_thread;
  std::thread::id io_thread = io_thread_.get_id();
  AgentServices agents = agent_services_without_agents();
  // Replaces just the reconnection, leaving the other services of the set without agents as they
  // are.
  agents.reconnect_saved_agents =
      [&](const std::shared_ptr<config::ConfigStore>& store) -> Result<void> {
    EXPECT_EQ(store, store_);
    reconnect_thread = std::this_thread::get_id();
    ++calls;
    return {};
  };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run_auto_start(agents));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(slot_holds_gateway());
  EXPECT_EQ(calls, 1);
  // Reconnection may block, so it must not run on the thread that drives the event loop.
  EXPECT_NE(reconnect_thread, io_thread);
  EXPECT_TRUE(events_.empty());

  // A second run finds the gateway in the slot: nothing started, nobody reconnected.
  EXPECT_TRUE(run_auto_start(agents));
  // The count stays at 1, yet the second run still reports success, because a gateway is already
  // there.
  EXPECT_EQ(calls, 1);
}

TEST_F(AutoStart, StartFailureIsOneLineAndNoEvent) {
  // A port taken by a listener of ours.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below then reports which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  // The socket address holds the port in network byte order, while the configuration takes it in
  // host order.
  set_port(ntohs(address.sin_port));

  std::atomic<int> calls = 0;
  AgentServices agents = agent_services_without_agents();
  // Counts calls only to show that there are none: without a gateway, agents are not reconnected.
  agents.reconnect_saved_agents = [&](const std::shared_ptr<config::ConfigStore>&) -> Result<void> {
    ++calls;
    return {};
  };
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_auto_start(agents));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Vantrel proxy did not start automatically: Address already in use\n");
  ::close(fd);
  EXPECT_FALSE(slot_holds_gateway());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(events_.empty());
}

TEST_F(AutoStart, ReconnectionFailureIsReportedAndTheGatewayKeepsRunning) {
  AgentServices agents = agent_services_without_agents();
  agents.reconnect_saved_agents = [](const std::shared_ptr<config::ConfigStore>&) -> Result<void> {
    // The error has an inner cause and an outer context; the expected line and event below carry
    // the outer text alone, without the codex detail.
    return fail(Error("codex: Cannot locate home directory").context("Could not reconnect agents"));
  };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run_auto_start(agents));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Vantrel agent reconnection: Could not reconnect agents\n");
  EXPECT_TRUE(slot_holds_gateway());
  // Stops the test if no event arrived, since the next lines read the first one.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "gateway-lifecycle-error");
  // The payload is a bare JSON string, not an object with a message member.
  EXPECT_EQ(events_[0].second, boost::json::value("Could not reconnect agents"));
}

}  // namespace
}  // namespace vantrel::lib
