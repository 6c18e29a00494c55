#include "proxy/workers.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "proxy/connection_limits.hpp"
#include "resilience/client.hpp"

namespace vantrel::proxy {

namespace asio = boost::asio;

namespace {

// The connections' threads, one single-threaded io_context each.
class Workers {
 public:
  explicit Workers(unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
      auto& context = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      // Upstream transfers run on the worker of their request, on its one
      // thread.
      resilience::drive_transfers_on(context, true);
      guards_.emplace_back(context.get_executor());
      threads_.emplace_back([&context] { context.run(); });
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context::executor_type next() {
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[k]->get_executor();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

Workers& workers() {
  blocking_pool();
  heavy_pool();
  // One per processor, at least two and at most eight: a burst of agents'
  // requests is spread over the machine, and an idle worker costs nothing
  // but its thread.
  static Workers pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

asio::thread_pool& heavy_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

Admission& large_requests() {
  static Admission admission(heavy_pool().get_executor(), kLargeRequestsInFlight);
  return admission;
}

LargeRequestSlot::~LargeRequestSlot() {
  if (held) large_requests().try_receive([](boost::system::error_code) {});
}

asio::io_context::executor_type next_worker() {
  return workers().next();
}

}  // namespace vantrel::proxy
