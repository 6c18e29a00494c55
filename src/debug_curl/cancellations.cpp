/*
 * Lets a running debug request be stopped from elsewhere by its id. A run enters the registry and
 * gets a signal to wait on; cancelling takes the entry out and fires that signal, while a run that
 * ends by itself leaves. Signals are shared pointers, so one stays valid for its waiter after its
 * entry is gone.
 */
#include "debug_curl/cancellations.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

namespace vantrel::debug_curl::cancellations {
namespace asio = boost::asio;
namespace {

struct Registry {
  std::mutex mutex;
  // Ordered map for heterogeneous look-up by string_view.
  std::map<std::string, std::shared_ptr<Signal>, std::less<>> runs;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

// A buffer of one lets the signal fire before anyone waits; the concurrent
// channel lets it fire from a thread other than the waiter's.
struct Signal::Channel {
  explicit Channel(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Signal::Signal(asio::any_io_executor executor)
    : channel_(std::make_unique<Channel>(std::move(executor))) {}

Signal::~Signal() = default;

asio::awaitable<void> Signal::wait() {
  // Receiving takes the buffered message out, so one firing completes one wait. A cancelled wait
  // ends in an exception, not a normal return.
  co_await channel_->channel.async_receive(asio::use_awaitable);
}

void Signal::fire() {
  // Never blocks; once the buffer is full, a further firing is dropped.
  channel_->channel.try_send(boost::system::error_code());
}

std::shared_ptr<Signal> enter(std::string_view id, asio::any_io_executor executor) {
  auto signal = std::make_shared<Signal>(std::move(executor));
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.runs.contains(id)) return nullptr;
  r.runs.emplace(std::string(id), signal);
  return signal;
}

void leave(std::string_view id, const std::shared_ptr<Signal>& signal) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.runs.find(id);
  if (it != r.runs.end() && it->second == signal) r.runs.erase(it);
}

void cancel(std::string_view id) {
  std::shared_ptr<Signal> signal;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.runs.find(id);
    if (it == r.runs.end()) return;
    // Taking the pointer out keeps the signal alive after the erase and lets it fire once the
    // mutex is released. A later `leave` by the same run then finds nothing of its own to remove.
    signal = std::move(it->second);
    r.runs.erase(it);
  }
  signal->fire();
}

}  // namespace vantrel::debug_curl::cancellations
