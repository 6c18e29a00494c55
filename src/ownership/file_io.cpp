/*
 * Wraps the POSIX open, read, stat and unlink calls so that failures come back as values carrying
 * the system's message for the errno, while a path that does not exist can be told apart from a
 * real failure.
 */
#include "ownership/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vantrel::ownership::detail {

namespace {

std::unexpected<Error> system_error(int code) {
  return fail(std::error_code(code, std::generic_category()).message());
}

}  // namespace

Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return system_error(errno);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so the same read is repeated.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      const int code = errno;
      ::close(fd);
      return system_error(code);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string> read_existing(const std::filesystem::path& path) {
  auto bytes = VANTREL_TRY(read_if_exists(path));
  // Turns the "no such path" answer into an error, reported as ENOENT even when the cause was
  // ENOTDIR.
  if (!bytes) return system_error(ENOENT);
  return std::move(*bytes);
}

Result<void> remove_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return system_error(errno);
  return {};
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vantrel::ownership::detail
