#pragma once
// The gateway slot: the handle of the running gateway, if any, behind an
// asynchronous mutex.
//
// Every start and stop of the gateway runs while the slot is locked, so two
// gateways are never started at once by one process. Waiting for the lock
// suspends the waiting task; no worker thread is blocked.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "proxy/gateway_slot.hpp"
#include "proxy/proxy.hpp"

namespace boost::asio {
class io_context;
}

namespace vantrel::proxy {

class Slot final : public GatewaySlot {
 public:
  // Holds the slot until destroyed; `handle` may be filled, replaced or
  // emptied while it is held. Move-only.
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) noexcept = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

    std::optional<ProxyHandle>& handle() const;

   private:
    friend class Slot;
    struct State;
    explicit Lock(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;  // null when moved from
  };

  // The slot starts empty. `io` outlives the slot.
  explicit Slot(boost::asio::io_context& io);

  boost::asio::awaitable<Lock> lock();

  // The view the dashboard reads; each call locks the slot once.
  boost::asio::awaitable<bool> running() override;
  boost::asio::awaitable<bool> paused() override;
  boost::asio::awaitable<std::vector<json::RawJson>> health() override;

 private:
  std::shared_ptr<Lock::State> state_;
};

}  // namespace vantrel::proxy
