#include "ownership/config_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "ownership/atomic.hpp"

namespace vantrel::ownership {

namespace {

// flock() excludes other descriptors of this process on Linux's local file
// systems, but where it is emulated with record locks (some network file
// systems) it does not. The gate keeps holders in this process apart
// whatever the file system does: one entry per lock file held here.
struct Gate {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::pair<dev_t, ino_t>> held;
};

Gate& gate() {
  static Gate instance;
  return instance;
}

std::string system_message(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

ConfigLock::ConfigLock(ConfigLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

ConfigLock::~ConfigLock() {
  release();
}

void ConfigLock::release() noexcept {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));  // releases the flock
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.held.erase({device_, inode_});
  }
  g.released.notify_all();
}

Result<ConfigLock> config_lock(const std::filesystem::path& home) {
  if (home.native().find('\0') != std::string::npos)
    return fail(std::string(kInvalidConfigurationPath));
  std::filesystem::path directory = home / ".vantrel";
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return fail(ec.message());
  std::filesystem::path file = directory / kConfigLockFileName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_message(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return fail(Error(system_message(code)).context("Lock agent configurations"));
  }
  const std::pair key{info.st_dev, info.st_ino};
  Gate& g = gate();
  {
    std::unique_lock lock(g.mutex);
    g.released.wait(lock, [&] { return !g.held.contains(key); });
    g.held.insert(key);
  }
  // From here the handle owns the gate entry; its destructor gives it back
  // on failure too.
  ConfigLock handle(fd, std::move(file), info.st_dev, info.st_ino);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return fail(Error(system_message(errno)).context("Lock agent configurations"));
  }
  return handle;
}

}  // namespace vantrel::ownership
