/*
 * Finds the user's home directory and reads paths purely as text, without touching the file
 * system. components does the splitting, and the comparison, file name and extension functions
 * rest on it, so they treat repeated slashes and dots alike. Its views point into the path passed
 * in, which must outlive them.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vantrel::platform {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling stops once the buffer reaches 1 MiB: from 16384 bytes that is six retries, after
    // which ERANGE falls through to the empty path.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found && found->pw_dir && found->pw_dir[0] != '\0') return found->pw_dir;
    return {};
  }
}

std::vector<std::string_view> components(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::vector<std::string_view> out;
  std::size_t at = 0;
  if (text.starts_with('/')) out.push_back(text.substr(0, 1));
  bool first = true;
  // The bound includes text.size(), so "a/" yields "a", then an empty name at 2, which is dropped;
  // at becomes 3 and the loop ends.
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(at, end - at);
    // A leading "." of a relative path says "here" and is kept; elsewhere it
    // adds nothing.
    if (!name.empty() && (name != "." || (first && out.empty()))) out.push_back(name);
    first = false;
    at = end + 1;
  }
  return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::optional<std::string> file_name(const std::filesystem::path& path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> extension(const std::filesystem::path& path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace vantrel::platform
