/*
 * Starts a program and watches it until it exits or the grace period ends. Each turn of the loop
 * tries to reap the child without blocking, then waits on its process handle, or sleeps briefly
 * when there is none. A child that outlasts the grace period passes to a detached thread, which
 * becomes the one to reap it.
 */
#include "platform/detached.hpp"

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace vantrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Ends the wait for `pid` once it exits; none while it still runs.
std::optional<int> reap_now(pid_t pid, bool& ended) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, WNOHANG);
  } while (waited < 0 && errno == EINTR);
  // A wait that fails (the child was reaped elsewhere) ends the watch too.
  ended = waited != 0;
  if (waited == pid && WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

Result<DetachedStart> start_detached(const SpawnRequest& request, std::chrono::milliseconds grace) {
  Child child = VANTREL_TRY(spawn(request));
  const pid_t pid = child.pid();
  UniqueFd handle = process_handle(pid);
  const Clock::time_point deadline = Clock::now() + grace;
  DetachedStart start;
  for (;;) {
    bool ended = false;
    std::optional<int> code = reap_now(pid, ended);
    if (ended) {
      start.exit_code = code;
      return start;
    }
    // Rounded up so that a remaining 0.4 ms waits 1 ms instead of ending the watch early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (handle) {
      pollfd polled{handle.get(), POLLIN, 0};
      ::poll(&polled, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
  start.running = true;
  // Captures only the pid, as the locals are gone by the time the child exits. Without this wait
  // the ended child would remain a zombie.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return start;
}

}  // namespace vantrel::platform
