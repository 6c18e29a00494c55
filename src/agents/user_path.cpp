#include "agents/user_path.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/spawn.hpp"

namespace vantrel::agents {
namespace {

// Enough for any real PATH; start-up files that print more than this before
// the marker only lose their own text.
constexpr std::size_t kProbeOutputKept = 1024 * 1024;

// The value of the last line of `output` that starts with the marker.
std::optional<std::string> marker_value(std::string_view output) {
  std::size_t end = output.size();  // the current line and its newline end here
  while (end > 0) {
    std::size_t line_end = output[end - 1] == '\n' ? end - 1 : end;
    std::size_t start = line_end == 0 ? std::string_view::npos : output.rfind('\n', line_end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = output.substr(start, line_end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kPathMarker)) {
      std::string_view value = line.substr(kPathMarker.size());
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    end = start;
  }
  return std::nullopt;
}

bool executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

}  // namespace

std::string probe_command(std::string_view shell) {
  if (platform::file_name(std::filesystem::path(shell)) == "fish") {
    return "printf '\\n__VANTREL_PATH__%s\\n' (string join : $PATH)";
  }
  return "printf '\\n__VANTREL_PATH__%s\\n' \"$PATH\"";
}

std::optional<std::string> probe_login_shell(const std::string& shell, std::string_view flags,
                                             std::chrono::milliseconds time_limit) {
  platform::SpawnRequest request;
  request.argv = {shell, std::string(flags), probe_command(shell)};
  request.standard_output = platform::Output::pipe;
  auto result = platform::run(
      request, {.time_limit = time_limit, .capture_limit = kProbeOutputKept, .keep_tail = true});
  if (!result || result->timed_out) return std::nullopt;
  std::string_view output = result->standard_output;
  // What was cut off may have split a line (or a character): start after
  // the first complete line break.
  if (result->truncated) {
    std::size_t newline = output.find('\n');
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
  }
  if (!utf8::valid(output)) return std::nullopt;
  return marker_value(output);
}

std::string compute_search_path(const std::optional<std::string>& shell_variable,
                                std::string_view own, std::chrono::milliseconds time_limit) {
  const std::string shell =
      shell_variable && !shell_variable->empty() ? *shell_variable : "/bin/sh";
  std::optional<std::string> value = probe_login_shell(shell, "-ilc", time_limit);
  if (!value) value = probe_login_shell(shell, "-lc", time_limit);
  std::string base = value ? *value : std::string(own);
  if (own.empty()) return base;
  // Every entry of both, in order; an empty side adds no entries.
  return base.empty() ? std::string(own) : base + ":" + std::string(own);
}

const std::string& user_path() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    std::optional<std::string> shell;
    if (const char* found = std::getenv("SHELL"); found && utf8::valid(found)) shell = found;
    const char* own = std::getenv("PATH");
    path = compute_search_path(shell, own ? own : "");
  });
  return path;
}

std::optional<std::string> executable_path_in(std::string_view executable,
                                              std::string_view search_path) {
  // A NUL would cut the name short at the system call.
  if (executable.empty() || executable.find('\0') != std::string_view::npos) return std::nullopt;
  if (executable.find('/') != std::string_view::npos) {
    if (!executable.starts_with('/')) return std::nullopt;
    std::string candidate(executable);
    if (!executable_file(candidate)) return std::nullopt;
    return utf8::lossy(candidate);
  }
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view directory = search_path.substr(start, end - start);
    start = end + 1;
    if (!directory.starts_with('/')) continue;
    std::string candidate(directory);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += executable;
    if (executable_file(candidate)) return utf8::lossy(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> executable_path(std::string_view executable) {
  // An absolute path or an invalid name needs no search path (and no probe).
  if (executable.empty() || executable.find('/') != std::string_view::npos) {
    return executable_path_in(executable, {});
  }
  return executable_path_in(executable, user_path());
}

}  // namespace vantrel::agents
