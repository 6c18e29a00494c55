/*
 * Keeps the optional gateway handle behind a lock that coroutines await. The Slot and every Lock
 * share one State, so a Lock that outlives its Slot can still return the token. Each query holds
 * the lock for its whole read, so a task that awaits one while holding a Lock waits for itself.
 */
#include "proxy/slot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json.hpp"

namespace vantrel::proxy {

namespace asio = boost::asio;
using boost::system::error_code;

// The mutex is a channel holding one token: locking takes the token (waiting
// while another holder has it), unlocking puts it back.
struct Slot::Lock::State {
  // The token goes in at construction; with an empty channel the first lock() would wait forever.
  explicit State(asio::io_context& io) : token(io, 1) { token.try_send(error_code()); }
  asio::experimental::concurrent_channel<void(error_code)> token;
  std::optional<ProxyHandle> handle;  // guarded by the token
};

Slot::Lock::~Lock() {
  // A moved-from Lock has a null state_ and returns nothing, since the token now belongs to the
  // Lock it was moved into.
  if (state_) state_->token.try_send(error_code());
}

std::optional<ProxyHandle>& Slot::Lock::handle() const {
  return state_->handle;
}

Slot::Slot(asio::io_context& io) : state_(std::make_shared<Lock::State>(io)) {}

asio::awaitable<Slot::Lock> Slot::lock() {
  co_await state_->token.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return Lock(state_);
}

asio::awaitable<bool> Slot::running() {
  Lock lock = co_await this->lock();
  co_return lock.handle() && lock.handle()->running();
}

asio::awaitable<bool> Slot::paused() {
  Lock lock = co_await this->lock();
  co_return lock.handle() && lock.handle()->running() && lock.handle()->is_paused();
}

asio::awaitable<std::vector<json::RawJson>> Slot::health() {
  Lock lock = co_await this->lock();
  std::vector<json::RawJson> statuses;
  if (!lock.handle()) co_return statuses;
  for (const auto& status : lock.handle()->health.statuses()) {
    std::string text;
    json::Out out(text);
    resilience::write_value(out, status);
    statuses.push_back({std::move(text)});
  }
  co_return statuses;
}

}  // namespace vantrel::proxy
