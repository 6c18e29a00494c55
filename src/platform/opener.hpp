#pragma once
// Showing the user a file: in the default text editor, or selected in the
// file manager. Works without a display connection of ours (no window is
// needed); what opens is up to the user's desktop.

#include <filesystem>

#include "common/error.hpp"

namespace vantrel::platform {

// Opens `path` (made absolute first, so no name is ever read as an option)
// in the default application for "text/plain": the one the desktop's MIME
// associations name, launched with the file; when there is none or it
// cannot be launched, "xdg-open" with the path, which follows the file's own
// type. Returns true when it opened; false when xdg-open exited with a
// non-zero status. Fails with the system's message when xdg-open cannot be
// started. Blocks (xdg-open is waited for, a few seconds at most).
[[nodiscard]] Result<bool> open_text_file(const std::filesystem::path& path);

// Shows `path` (made absolute) selected in the file manager: the
// org.freedesktop.FileManager1 ShowItems call on the session bus (through
// "gdbus"); when that fails, the file's folder is opened with "xdg-open".
// Fails with "Could not show the file in the file manager" when neither
// works. Blocks.
[[nodiscard]] Result<void> reveal_file(const std::filesystem::path& path);

inline constexpr std::string_view kCouldNotReveal = "Could not show the file in the file manager";

// "file://" and `path` with every byte but letters, digits, "-._~" and "/"
// percent-encoded. Needs an absolute path.
std::string file_uri(const std::filesystem::path& path);

}  // namespace vantrel::platform
