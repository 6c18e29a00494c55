#pragma once
// The desktop's default application for a MIME type, through GIO. Kept in a
// file of its own so that GIO's headers reach no other source.

#include <filesystem>
#include <string_view>

namespace vantrel::platform::detail {

// Launches the default application for `mime_type` with the absolute file
// `path`; false when there is no such application or it cannot be launched.
// Needs no window or main loop.
bool launch_default_for_type(std::string_view mime_type, const std::filesystem::path& path);

}  // namespace vantrel::platform::detail
