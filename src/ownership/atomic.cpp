// TEMPORARY stand-in until the ownership module's atomic write is merged.
#include "ownership/atomic.hpp"
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
namespace vantrel::ownership {
Result<void> atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  auto tmp = target; tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) { ::unlink(tmp.c_str()); return fail("write failed"); }
  return {};
}
}
