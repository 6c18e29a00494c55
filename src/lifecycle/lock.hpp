#pragma once
// The gateway lock: one application per gateway port and data directory.
//
// An exclusive advisory lock (flock) on `gateway-{port}.lock` in the data
// directory. The file is created when missing and never written; the lock
// lasts as long as the descriptor stays open, and the operating system drops
// it when the process ends, however it ends. The descriptor is close-on-exec
// and the spawn helper closes it in every child, so no other program ever
// holds the lock on our behalf.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "platform/unique_fd.hpp"

namespace vantrel::lifecycle {

// The outermost message of every failure to take the lock.
inline constexpr std::string_view kLockHeld =
    "This Vantrel gateway is already running or recovering";

// The held lock; dropping it releases the lock.
class GatewayLock {
 public:
  explicit GatewayLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
};

// The data directory: `.vantrel` directly under the home directory, or
// "Cannot locate home directory".
[[nodiscard]] Result<std::filesystem::path> root();

// One attempt on `directory` (created with its parents when missing). Fails
// with the system's message when the directory or the file cannot be made,
// and with `kLockHeld` as outer context when the lock is not free.
[[nodiscard]] Result<GatewayLock> lock_at(const std::filesystem::path& directory,
                                          std::uint16_t port);

// Up to `attempts` attempts of `lock_at`, `pause` apart. Every kind of
// failure is retried; the last attempt's error is the result. Blocks the
// calling thread.
[[nodiscard]] Result<GatewayLock> lock_at(const std::filesystem::path& directory,
                                          std::uint16_t port, int attempts,
                                          std::chrono::milliseconds pause);

// `root`, then up to `attempts` attempts of `lock_at`, `pause` apart (about
// two seconds by default, so that a watchdog that is still recovering may
// finish first). Every kind of failure is retried; the last attempt's error
// is the result. Blocks the calling thread.
[[nodiscard]] Result<GatewayLock> lock(
    std::uint16_t port, int attempts = 21,
    std::chrono::milliseconds pause = std::chrono::milliseconds(100));

}  // namespace vantrel::lifecycle
