/*
 * Picks a directory for temporary files and a login shell from the environment and the password
 * database, each with a fixed last resort.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vantrel::platform {

std::filesystem::path user_temp_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    // stat follows symbolic links, so the checks apply to the directory reached. The 07777 mask
    // also covers the setuid, setgid and sticky bits, so 01700 is refused like 0750.
    struct stat info {};
    // A runtime directory anyone else could read or replace files in would
    // expose the scripts we put there.
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 07777) == 0700) {
      return runtime;
    }
  }
  if (const char* temporary = std::getenv("TMPDIR"); temporary && temporary[0] == '/')
    return temporary;
  return "/tmp";
}

std::string fallback_shell() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 and a null found. pw_shell points into buffer, so the
    // returned string copies it in time.
    if (rc == 0 && found && found->pw_shell && found->pw_shell[0] != '\0') return found->pw_shell;
    return "/bin/sh";
  }
}

}  // namespace vantrel::platform
