#pragma once
// The slot of the running gateway as the application state holds it and the
// dashboard reads it.
//
// What the slot holds (an asynchronous mutex over the optional handle of the
// running gateway) is `Slot` (slot.hpp), which implements this view over it.
// Every call locks the slot once and releases it before it returns, so a
// caller must not hold the slot itself while it calls one; waiting for the
// slot suspends the calling task, never blocks a worker thread.

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "common/json.hpp"

namespace vantrel::proxy {

class GatewaySlot {
 public:
  virtual ~GatewaySlot() = default;

  // The slot holds a handle whose server task has not finished.
  virtual boost::asio::awaitable<bool> running() = 0;
  // As `running`, and the handle's pause flag is set.
  virtual boost::asio::awaitable<bool> paused() = 0;
  // The circuit statuses of the handle's health table, each written by its
  // own writer, in the table's order, whenever the slot holds a handle (also
  // one whose server task has finished); empty when it holds none.
  virtual boost::asio::awaitable<std::vector<json::RawJson>> health() = 0;
};

// The slot as it is before any gateway has been started.
class EmptyGatewaySlot final : public GatewaySlot {
 public:
  boost::asio::awaitable<bool> running() override { co_return false; }
  boost::asio::awaitable<bool> paused() override { co_return false; }
  boost::asio::awaitable<std::vector<json::RawJson>> health() override {
    co_return std::vector<json::RawJson>{};
  }
};

}  // namespace vantrel::proxy
