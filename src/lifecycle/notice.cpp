/*
 * Formats, stores and reads back the one-line recovery result of a port, with each read problem
 * reduced to "no notice" so that the dashboard needs no error path for it.
 */
#include "lifecycle/notice.hpp"

#include "common/utf8.hpp"
#include "lifecycle/lock.hpp"
#include "ownership/atomic.hpp"
#include "ownership/file_io.hpp"

namespace vantrel::lifecycle {

std::filesystem::path notice_path(const std::filesystem::path& data_directory, std::uint16_t port) {
  // Port 8080 gives recovery-8080.txt. The lock file has its own name, since replacing a locked
  // file would leave the lock on the old one.
  return data_directory / fmt::format("recovery-{}.txt", port);
}

std::string notice_line(time::TimePoint at, const Result<void>& outcome) {
  if (outcome)
    return fmt::format("{}: Agent configuration recovery completed.", time::format_rfc3339(at));
  return fmt::format("{}: Agent recovery needs attention: {}", time::format_rfc3339(at),
                     outcome.error().message());
}

Result<void> write_notice(const std::filesystem::path& data_directory, std::uint16_t port,
                          const std::string& line) {
  return ownership::atomic(notice_path(data_directory, port), line);
}

std::optional<std::string> notice_at(const std::filesystem::path& data_directory,
                                     std::uint16_t port) {
  // Any failure to read (a directory in the file's place, no permission)
  // means no notice, never an empty one.
  auto line = ownership::detail::read_existing(notice_path(data_directory, port));
  // The lossy conversion replaces invalid bytes, so any difference means the file is not UTF-8: a
  // lone FF byte yields no notice.
  if (!line || utf8::lossy(*line) != *line) return std::nullopt;
  // Without the explicit move the string would be copied, as `*line` is not itself a local
  // variable.
  return std::move(*line);
}

std::optional<std::string> notice(std::uint16_t port) {
  auto directory = root();
  if (!directory) return std::nullopt;
  return notice_at(*directory, port);
}

}  // namespace vantrel::lifecycle
