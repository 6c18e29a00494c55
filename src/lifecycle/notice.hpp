#pragma once
// The recovery notice: the one-line result of the watchdog's last recovery
// for a gateway port, kept in `recovery-{port}.txt` in the data directory.
// Written whole by an atomic replace, never deleted; the dashboard shows it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/time.hpp"

namespace vantrel::lifecycle {

std::filesystem::path notice_path(const std::filesystem::path& data_directory, std::uint16_t port);

// "{time}: Agent configuration recovery completed." on success, else
// "{time}: Agent recovery needs attention: {error}" with the error's
// outermost message; {time} in RFC 3339 with the "+00:00" offset.
std::string notice_line(time::TimePoint at, const Result<void>& outcome);

// Replaces the notice of `port` in `data_directory` whole.
[[nodiscard]] Result<void> write_notice(const std::filesystem::path& data_directory,
                                        std::uint16_t port, const std::string& line);

// The notice of `port` in the user's data directory, or none when there is
// no home directory, no notice, or the file cannot be read as UTF-8 text.
std::optional<std::string> notice(std::uint16_t port);
std::optional<std::string> notice_at(const std::filesystem::path& data_directory,
                                     std::uint16_t port);

}  // namespace vantrel::lifecycle
