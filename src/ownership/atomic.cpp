#include "ownership/atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/crypto.hpp"
#include "platform/paths.hpp"

namespace vantrel::ownership {

namespace {

std::unexpected<Error> system_error(int code) {
  return fail(std::error_code(code, std::generic_category()).message());
}

bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// The directory the target lives in: empty for a bare relative name (the
// working directory), none for a path that names no file in a directory.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& target) {
  auto parts = platform::components(target);
  if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) return std::nullopt;
  std::filesystem::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= std::string(parts[i]);
  return parent;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes, flushes and renames; the descriptor is the caller's to close.
Result<void> fill_and_rename(int fd, std::string_view bytes, const std::filesystem::path& temporary,
                             const std::filesystem::path& target) {
  VANTREL_TRY_VOID(write_all(fd, bytes));
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return system_error(errno);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) return system_error(errno);
  return {};
}

}  // namespace

Result<void> atomic(const std::filesystem::path& target, std::string_view bytes,
                    const std::filesystem::path& temporary) {
  if (holds_nul(target) || holds_nul(temporary) || temporary.empty()) {
    return fail(std::string(kInvalidConfigurationPath));
  }
  auto parent = parent_of(target);
  if (!parent) return fail(std::string(kInvalidConfigurationPath));
  if (!parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return fail(ec.message());
  }
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(errno);
  auto written = fill_and_rename(fd, bytes, temporary, target);
  ::close(fd);
  if (!written) {
    // The rename is the last step, so a failure leaves the temporary file.
    ::unlink(temporary.c_str());
    return written;
  }
  return {};
}

Result<void> atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (holds_nul(target)) return fail(std::string(kInvalidConfigurationPath));
  std::filesystem::path temporary(target.native() + "." + crypto::uuid_v4() + ".tmp");
  return atomic(target, bytes, temporary);
}

}  // namespace vantrel::ownership
