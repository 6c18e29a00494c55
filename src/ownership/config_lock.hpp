#pragma once
// The one exclusive lock under which agent configurations change, shared by
// the commands, the reconnection after a gateway start and the gateway-wide
// restore (also run by the recovery watchdog, a process of its own).

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::ownership {

// Name of the lock file in the data directory "{home}/.vantrel". It stays
// empty and is never deleted; only the advisory lock on it matters.
inline constexpr std::string_view kConfigLockFileName = "agent-config.lock";

// A held agent-configuration lock; move-only. Dropping it (or the end of the
// process) releases the lock.
class ConfigLock {
 public:
  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

  // The lock file this handle holds.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<ConfigLock> config_lock(const std::filesystem::path& home);
  ConfigLock(int fd, std::filesystem::path path, dev_t device, ino_t inode)
      : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}
  void release() noexcept;

  int fd_ = -1;  // close-on-exec descriptor holding flock(LOCK_EX); -1 when moved from
  std::filesystem::path path_;
  dev_t device_ = 0;  // identity of the lock file in the in-process gate
  ino_t inode_ = 0;
};

// Takes the agent-configuration lock of `home`: creates "{home}/.vantrel"
// with missing ancestors, opens "agent-config.lock" (created empty with 0666
// less the umask, never truncated) on a descriptor of this call's own, and
// waits, blocking the calling thread, until no other handle in this process
// or any other holds it.
//
// Not re-entrant: a thread that asks again while it holds the lock waits
// for itself forever, so take it once around a whole change. The descriptor
// is close-on-exec, so a child started under the lock does not keep it; a
// child forked without exec from a holder must not ask for the lock (its copy
// of the in-process gate still counts the parent's hold).
//
// Errors: creating the directory or opening the file fails with the
// system's error alone; failing to take the lock adds the context line
// "Lock agent configurations". Nothing is held on failure.
[[nodiscard]] Result<ConfigLock> config_lock(const std::filesystem::path& home);

}  // namespace vantrel::ownership
