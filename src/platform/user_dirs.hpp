#pragma once
// Where the user's own short-lived files go, and which shell the user logs
// in with, as the system records them.

#include <filesystem>
#include <string>

namespace vantrel::platform {

// The directory for files only this user may see: $XDG_RUNTIME_DIR when it is
// an absolute path to a directory owned by this user with mode 0700;
// otherwise $TMPDIR when it is an absolute path; otherwise "/tmp". Asked at
// each call. Thread-safe.
std::filesystem::path user_temp_dir();

// The user's login shell from the password database; "/bin/sh" when there
// is none. Thread-safe.
std::string fallback_shell();

}  // namespace vantrel::platform
