#pragma once
// The threads that every gateway in the process shares: the workers that run
// the connections, the pool for blocking work, and the pool (with its
// admission) for the CPU-heavy work of large requests. They are made on first
// use and live until the process exits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "proxy/response.hpp"

namespace vantrel::proxy {

// Blocking work (the database writes of finished requests). What is still
// queued when the process exits is dropped (a gateway's stop has written
// what its requests left).
boost::asio::thread_pool& blocking_pool();
// Runs `job` on the blocking pool once `delay` has passed.
void on_blocking_pool_after(std::chrono::milliseconds delay, std::function<void()> job);

// The CPU-heavy work of requests with large bodies and of large upstream
// answers (parsing, conversion, serialisation), kept off the connections'
// threads: while one such document is converted, the other connections of
// its worker go on being served. Two
// threads also bound how many large bodies are converted at once. Each
// request runs on a strand of its own; its upstream transfer runs on the
// outbound client's thread.
boost::asio::thread_pool& heavy_pool();

// Runs `task` on a strand of the heavy pool; completes on the caller's
// executor with its answer (or its exception). A cancellation of the wait
// is passed on to the task, and the wait still ends only when the task has,
// so that nothing the task uses is gone while it runs.
boost::asio::awaitable<Response> off_io_thread(boost::asio::awaitable<Response> task);

// Admission of large documents: a request with a body of at least the heavy
// size holds a channel slot from the parse of its body to its handler's
// answer, the handling of a large upstream answer while it runs, so that at
// most kLargeRequestsInFlight documents of that size are held at once; the
// others wait with their text.
using Admission = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
Admission& large_requests();

// Runs `job` on the heavy pool once it holds a slot of `large_requests()`,
// given back when the job has run.
void on_heavy_pool(std::function<void()> job);

// A slot of `large_requests()`, given back when dropped.
struct LargeRequestSlot {
  LargeRequestSlot() = default;
  LargeRequestSlot(const LargeRequestSlot&) = delete;
  LargeRequestSlot& operator=(const LargeRequestSlot&) = delete;
  ~LargeRequestSlot();
  bool held = false;
};

// The executor of the worker thread that takes the next connection: the
// workers take connections in turn, each on a single-threaded io_context of
// its own, so that a connection's socket and coroutine stay on one thread.
// The workers are made after the two pools, so that at exit they stop first:
// connections still ending then hand their writes to a pool that is there.
boost::asio::io_context::executor_type next_worker();

// How many worker threads there are.
std::size_t worker_count();
// Posts a copy of `job` to every worker thread.
void on_every_worker(const std::function<void()>& job);

}  // namespace vantrel::proxy
