#pragma once
// Awaiting a job handed to one of the gateway's pools (`ProxyContext`'s
// `blocking` or `heavy`), so that the awaiting task's thread is free
// meanwhile.
//
// Name the job before awaiting: `auto job = [...] { ... }; co_await
// await_dispatched(dispatch, std::move(job));`. A lambda written inside the
// awaited expression is a temporary of that expression, which this compiler
// may destroy twice.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "proxy/context.hpp"

namespace vantrel::proxy {

// Runs `job` (a plain function, copyable) through `dispatch` and answers
// its value (if any) on the awaiting task's executor; runs it inline when
// `dispatch` is empty. An exception of the job is rethrown to the awaiting
// task. The wait ignores cancellation: it ends only when the job has, so
// the job may use what the awaiting frame owns.
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> await_dispatched(
    const BlockingDispatch& dispatch, Job job) {
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<Job&>;
  if (!dispatch) co_return job();
  if constexpr (std::is_void_v<Value>) {
    auto with_value = [job = std::move(job)]() mutable {
      job();
      return true;
    };
    co_await await_dispatched(dispatch, std::move(with_value));
  } else {
    using Outcome = std::pair<std::exception_ptr, std::optional<Value>>;
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [&dispatch, &job](auto handler) {
          auto work = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
          using Waiter = std::pair<decltype(handler), decltype(work)>;
          auto waiter = std::make_shared<Waiter>(std::move(handler), std::move(work));
          dispatch([waiter, job = std::move(job)]() mutable {
            Outcome ran;
            try {
              ran.second.emplace(job());
            } catch (...) {
              ran.first = std::current_exception();
            }
            asio::post(waiter->second, [waiter, ran = std::move(ran)]() mutable {
              std::move(waiter->first)(std::move(ran));
            });
          });
        },
        asio::use_awaitable);
    if (outcome.first) std::rethrow_exception(outcome.first);
    co_return std::move(*outcome.second);
  }
}

}  // namespace vantrel::proxy
