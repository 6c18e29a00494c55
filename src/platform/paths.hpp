#pragma once
// Paths as the user's machine sees them: the home directory, and the
// component-wise reading of a path that file names and extensions follow.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// The user's home directory, asked of the system at each call: $HOME when it
// is set, non-empty and absolute; otherwise the home directory of the
// process's user in the password database; otherwise the empty path (paths
// built from it are then relative, and are not found or are refused).
// Thread-safe.
std::filesystem::path home_dir();

// The components of `path`: "/" first when it is absolute, then its names
// with empty names and "." dropped (a leading "." of a relative path is
// kept), so "a//b/./c/" has the components a, b, c.
std::vector<std::string_view> components(const std::filesystem::path& path);

// Whether two paths have the same components ("a/b/" and "a//b" are equal;
// "a/../b" and "b" are not: nothing is resolved).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The last component when it is a name (not the root, "." or ".."):
// "dir/config.toml" -> "config.toml", "dir/" -> "dir", "/" -> none.
std::optional<std::string> file_name(const std::filesystem::path& path);

// The text after the last "." of the file name, compared byte for byte by
// callers. A name whose only "." is its first character has none: ".env"
// and ".toml" have no extension, ".env.local" has "local", "a." has "".
std::optional<std::string> extension(const std::filesystem::path& path);

}  // namespace vantrel::platform
