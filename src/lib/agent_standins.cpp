#include "lib/agent_standins.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vantrel::lib {

namespace {

// Takes and releases the exclusive lock on ".vantrel/agent-config.lock".
Result<void> pass_agent_config_lock(const std::filesystem::path& home) {
  const std::filesystem::path dir = home / ".vantrel";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path path = dir / "agent-config.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::strerror(errno));
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  ::close(fd);
  if (locked != 0) return fail("Lock agent configurations");
  return {};
}

std::filesystem::path home_of(const config::ConfigStore& store) {
  // The store lives in ".vantrel" directly under the home directory.
  return store.path().parent_path().parent_path();
}

}  // namespace

Result<void> restore_gateway_at_standin(std::uint16_t, const std::filesystem::path& home) {
  return pass_agent_config_lock(home);
}

Result<void> reconnect_saved_agents_standin(const std::shared_ptr<config::ConfigStore>& store) {
  return pass_agent_config_lock(home_of(*store));
}

}  // namespace vantrel::lib
