#pragma once
// The safe quit: agent configurations that point at the gateway are put back
// first, then the gateway is stopped, and only then may the process exit.
// A failed restore keeps everything running and reports the message.
//
// `safe_stop` is also the stop-gateway command's body. Every exit request of
// the shell (a signal, the tray's quit, the window system) goes through
// `request_safe_exit`, except the restart, which passes without it.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/error.hpp"
#include "lib/commands.hpp"

namespace vantrel::lib {

// True while a safe quit is under way; set and read in one exchange, so that
// two requests racing start one quit.
extern std::atomic<bool> EXIT_PENDING;
// Set once the safe quit has finished; every exit request passes from then
// on. Never cleared.
extern std::atomic<bool> EXIT_READY;

// The exit code of the shell's restart request; it always passes.
inline constexpr int kRestartExitCode = 2147483647;

// Whether an exit request with `code` may end the process now; otherwise the
// caller prevents it and calls `request_safe_exit`.
bool exit_request_passes(int code);

// Holding the gateway slot throughout: restores the agent configurations of
// the configured port (on the blocking pool), then takes the gateway out of
// the slot and stops it (shutdown, at most 5 seconds, then abort). A failed
// restore leaves the slot as it was and fails with the restore's outermost
// message; "Cannot locate home directory" without a home directory.
boost::asio::awaitable<Result<void>> safe_stop(const CommandContext& context);

// Starts the safe quit unless one is under way, and returns at once. On
// success the shell is asked to exit with status 0; on failure the quit is
// reset, the window shown and "gateway-lifecycle-error" emitted with the
// message.
void request_safe_exit(std::shared_ptr<const CommandContext> context);

}  // namespace vantrel::lib
