#pragma once
// Blocking work of a command (file work, agent detection, waits for the
// agent-configuration lock) handed to the blocking pool and awaited, so
// that the run time's threads never wait for it.
//
// Name the job before awaiting: `auto job = [...] { ... }; co_await
// on_blocking_pool(pool, std::move(job));`. A lambda written inside the
// awaited expression is a temporary of that expression, which this compiler
// may destroy twice.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace vantrel::lib {

// Runs `job` (a plain function) on `pool` and answers its value. An
// exception of the job is rethrown to the awaiting task. The job's value
// must be default-constructible.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_blocking_pool(
    boost::asio::any_io_executor pool, Job job) {
  using Value = std::invoke_result_t<Job&>;
  auto task = [job = std::move(job)]() mutable -> boost::asio::awaitable<Value> {
    co_return job();
  };
  co_return co_await boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
}

}  // namespace vantrel::lib
