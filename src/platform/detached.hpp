#pragma once
// Programs that hand work to the desktop and may keep running (a terminal
// window, a file opener): started, watched for a short while, then left to
// run and reaped in the background.

#include <chrono>
#include <optional>

#include "common/error.hpp"
#include "platform/spawn.hpp"

namespace vantrel::platform {

struct DetachedStart {
  // Still running when the grace period ended; it is reaped by a background
  // thread when it ends.
  bool running = false;
  // When it ended within the grace period: its exit code; none for a signal.
  std::optional<int> exit_code;

  // Running on, or ended with status 0.
  bool succeeded() const { return running || exit_code == 0; }
};

// Starts `request` (through `spawn`: own session, no descriptor of ours) and
// waits up to `grace` for it to end. Fails with the system's message when it
// cannot be started. Blocks the calling thread for up to `grace`.
[[nodiscard]] Result<DetachedStart> start_detached(const SpawnRequest& request,
                                                   std::chrono::milliseconds grace);

}  // namespace vantrel::platform
