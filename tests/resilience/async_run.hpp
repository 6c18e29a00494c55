#pragma once
// Runs a coroutine to completion on a test's io_context, for at most a bound.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

namespace vantrel::testing {

template <typename T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> task,
            std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run_for(bound);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("the coroutine did not finish within its bound");
  }
  return future.get();
}

}  // namespace vantrel::testing
