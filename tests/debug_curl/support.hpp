#pragma once
// What the debug tools' tests share: a gateway whose store is a real one in
// a temporary home and whose port is a fake gateway's, run-time threads, a
// blocking pool, and a recorder of progress events.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "config/store_fixture.hpp"
#include "debug_curl/answer.hpp"
#include "proxy/gateway_slot.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::debug_curl::testing {

namespace asio = boost::asio;
namespace bj = boost::json;
using vantrel::testing::FakeUpstream;
using vantrel::testing::Reply;

class RunningSlot final : public proxy::GatewaySlot {
 public:
  asio::awaitable<bool> running() override { co_return true; }
  asio::awaitable<bool> paused() override { co_return false; }
  asio::awaitable<std::vector<json::RawJson>> health() override {
    co_return std::vector<json::RawJson>{};
  }
};

// Progress events as they arrived, from the run-time threads.
class Events {
 public:
  Progress sink() {
    return [this](bj::object event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(json::write(bj::value(std::move(event))));
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Blocks until `count` events have arrived, at most `bound`.
  bool wait_for(std::size_t count,
                std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

class DebugFixture : public ::testing::Test {
 protected:
  DebugFixture() : store_(config::fixture::open_store(home_.db_path())) {
    auto port = upstream.port();
    EXPECT_TRUE(store_->update([port](config::AppConfig& c) { c.port = port; }));
    gateway.store = store_;
    gateway.slot = std::make_shared<RunningSlot>();
    // A few threads, as the application runs its run time.
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~DebugFixture() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.join();
  }

  // Runs `task` on the run time; the test thread stays free to
  // cancel or to wait on the fake gateway meanwhile.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto future = spawn(std::move(task));
    if (future.wait_for(bound) != std::future_status::ready)
      throw std::runtime_error("task did not finish");
    return future.get();
  }

  asio::any_io_executor blocking() { return blocking_.get_executor(); }
  config::ConfigStore& store() { return *store_; }

  // A record the fake gateway "wrote" for request `id`.
  void save_log(const std::string& id) {
    config::RequestLog log;
    log.id = id;
    log.status = "success";
    log.status_code = 200;
    ASSERT_TRUE(store_->save_request_log(log));
  }

  config::fixture::TempHome home_;
  std::shared_ptr<config::ConfigStore> store_;
  FakeUpstream upstream;
  Gateway gateway;
  Events events;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool blocking_{2};
  std::thread threads_[3];
};

}  // namespace vantrel::debug_curl::testing
