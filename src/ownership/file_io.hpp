#pragma once
// Reading and removing the files the journal works on, with the system's
// own error messages.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace vantrel::ownership::detail {

// The file's bytes; none when the path does not exist (no such entry, or a
// component of it is not a directory). Any other failure is an error.
[[nodiscard]] Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path);

// The file's bytes; a missing file is an error too.
[[nodiscard]] Result<std::string> read_existing(const std::filesystem::path& path);

// Removes the file; one that does not exist (as for `read_if_exists`) is
// fine.
[[nodiscard]] Result<void> remove_if_exists(const std::filesystem::path& path);

// Whether the path's metadata can be read (following symbolic links).
bool metadata_readable(const std::filesystem::path& path);

}  // namespace vantrel::ownership::detail
