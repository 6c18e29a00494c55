#pragma once
// Whole-file replacement of agent configurations, journals, backups and
// scripts: a reader (the agent, the user, a restart after a crash) sees the
// old content or the new, never a mixture.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::ownership {

// Replaces `target` with exactly `bytes`: creates the parent directory and
// its missing ancestors (0777 less the umask), writes the bytes to the
// temporary sibling "{target}.{uuid}.tmp" (a fresh random version-4 UUID),
// created exclusively with mode 0600, flushes it to the device and renames
// it over the target.
//
// The result is a new regular file with mode 0600, whatever the replaced file
// had; a symbolic link at `target` is replaced, not followed. On failure the
// target is untouched and the temporary file is removed; a process killed
// mid-write may leave the temporary file behind. The directory is not
// flushed.
//
// Errors: "Invalid configuration path" for a path without a parent directory
// (the empty path, "/") or holding a NUL byte; otherwise the system's error of
// the failed step, with no context added. Blocks on disk I/O. Callers
// writing agent files hold the agent-configuration lock (config_lock.hpp).
[[nodiscard]] Result<void> atomic(const std::filesystem::path& target, std::string_view bytes);

// The same with the temporary file's name chosen by the caller (for example
// the target's name with its extension replaced by "vantrel-{uuid}.tmp").
// `temporary` must be a fresh name in the target's directory so the rename
// stays on one file system; it is created exclusively, so a name already in
// use fails rather than being overwritten.
[[nodiscard]] Result<void> atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const std::filesystem::path& temporary);

// The message of a path the atomic write and the lock refuse.
inline constexpr std::string_view kInvalidConfigurationPath = "Invalid configuration path";

}  // namespace vantrel::ownership
