#pragma once
// A real gateway for black-box tests: a configuration store in a fresh
// temporary home, an io_context run by two threads, and gateways started on
// a free loopback port (the stored port is 0).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/store.hpp"
#include "proxy/http_client.hpp"
#include "proxy/proxy.hpp"

namespace vantrel::proxy::testing {

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantrel-proxy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    auto store = config::ConfigStore::open(home_ / ".vantrel" / "vantrel.db");
    ASSERT_TRUE(store) << store.error().chain();
    store_ = *store;
    edit([](config::AppConfig& c) { c.port = 0; });
    for (int k = 0; k < 2; ++k) workers_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (handle_) stop();
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  void edit(const std::function<void(config::AppConfig&)>& change) {
    ASSERT_TRUE(store_->update([&](config::AppConfig& c) { change(c); }));
  }

  // Starts the gateway kept by the fixture.
  void start(StartOptions options = {}) {
    auto handle = proxy::start(io_, store_, std::move(options));
    ASSERT_TRUE(handle) << handle.error().chain();
    handle_.emplace(std::move(*handle));
  }

  // Stops the fixture's gateway; returns how long the stop took.
  std::chrono::milliseconds stop() {
    auto begin = std::chrono::steady_clock::now();
    ProxyHandle handle = std::move(*handle_);
    handle_.reset();
    boost::asio::co_spawn(io_, std::move(handle).stop(), boost::asio::use_future).get();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
  }

  std::uint16_t port() const { return handle_->port; }

  std::optional<vantrel::testing::HttpAnswer> exchange(std::string_view request,
                                                       bool head_only = false) {
    return vantrel::testing::http_exchange(port(), request, head_only);
  }

  // The request-log rows, once `count` are stored (they are written off the
  // answer's path); fails the test after 5 seconds.
  std::vector<config::RequestLog> logs(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto rows = store_->request_logs("");
      EXPECT_TRUE(rows);
      if (!rows || rows->size() >= count || std::chrono::steady_clock::now() > deadline) {
        EXPECT_EQ(rows ? rows->size() : 0, count);
        return rows ? *rows : std::vector<config::RequestLog>{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits up to 5 seconds for `condition`.
  static bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::filesystem::path home_;
  std::shared_ptr<config::ConfigStore> store_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::vector<std::thread> workers_;
  std::optional<ProxyHandle> handle_;
};

}  // namespace vantrel::proxy::testing
