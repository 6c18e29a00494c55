#include "platform/opener.hpp"

#include <system_error>

#include "platform/default_app.hpp"
#include "platform/detached.hpp"
#include "platform/spawn.hpp"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

// "xdg-open" with `path`: true when it exited with status 0 or still runs
// after a few seconds (a desktop that opens the file in a program it waits
// for must not hold the caller).
Result<bool> xdg_open(const fs::path& path) {
  SpawnRequest request;
  request.argv = {"xdg-open", path.string()};
  auto started = VANTREL_TRY(start_detached(request, 5s));
  return started.succeeded();
}

}  // namespace

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char byte : path.native()) {
    const auto c = static_cast<unsigned char>(byte);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

Result<bool> open_text_file(const fs::path& path) {
  const fs::path absolute = absolute_path(path);
  if (detail::launch_default_for_type("text/plain", absolute)) return true;
  return xdg_open(absolute);
}

Result<void> reveal_file(const fs::path& path) {
  const fs::path absolute = absolute_path(path);
  // The URI holds no quote or backslash, so it sits safely in the call's
  // argument text.
  SpawnRequest request;
  request.argv = {"gdbus",
                  "call",
                  "--session",
                  "--dest",
                  "org.freedesktop.FileManager1",
                  "--object-path",
                  "/org/freedesktop/FileManager1",
                  "--method",
                  "org.freedesktop.FileManager1.ShowItems",
                  "--timeout",
                  "10",
                  "['" + file_uri(absolute) + "']",
                  "''"};
  auto shown = run(request, RunLimits{.time_limit = 15s, .capture_limit = 4096});
  if (shown && shown->succeeded()) return {};
  auto opened = xdg_open(absolute.parent_path());
  if (opened && *opened) return {};
  return fail(std::string(kCouldNotReveal));
}

}  // namespace vantrel::platform
