/*
 * Takes an exclusive flock on a per-port file and hands its open descriptor to the caller as the
 * lock, with one overload making a single attempt and the others repeating it.
 */
#include "lifecycle/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/paths.hpp"

namespace vantrel::lifecycle {

Result<std::filesystem::path> root() {
  std::filesystem::path home = platform::home_dir();
  if (home.empty()) return fail("Cannot locate home directory");
  return home / ".vantrel";
}

Result<GatewayLock> lock_at(const std::filesystem::path& directory, std::uint16_t port) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path path = directory / fmt::format("gateway-{}.lock", port);
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(std::strerror(errno));
  int rc;
  // LOCK_NB makes a held lock fail at once instead of waiting. Only an interruption by a signal is
  // repeated here; other failures return and close the descriptor.
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error(std::strerror(errno)).context(std::string(kLockHeld)));
  return GatewayLock(std::move(fd));
}

Result<GatewayLock> lock_at(const std::filesystem::path& directory, std::uint16_t port,
                            int attempts, std::chrono::milliseconds pause) {
  Result<GatewayLock> result = lock_at(directory, port);
  // The first attempt is already made, so 21 attempts sleep 20 times, 2 seconds at 100 ms. Zero
  // attempts still try once.
  for (int attempt = 1; attempt < attempts && !result; ++attempt) {
    std::this_thread::sleep_for(pause);
    result = lock_at(directory, port);
  }
  return result;
}

Result<GatewayLock> lock(std::uint16_t port, int attempts, std::chrono::milliseconds pause) {
  return lock_at(VANTREL_TRY(root()), port, attempts, pause);
}

}  // namespace vantrel::lifecycle
