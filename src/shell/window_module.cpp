#include <dlfcn.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shell/window.hpp"
#include "shell/window_module_image.hpp"

namespace vantrel::shell {

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

std::expected<const WindowModule*, std::string> load_image(std::span<const unsigned char> image) {
  if (image.empty()) return std::unexpected(std::string("this build carries no desktop window"));
  // The loader wants a file: an anonymous one, closed on exec so that a
  // restarted or spawned program does not inherit it.
  const int fd = memfd_create("vantrel-window", MFD_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("memfd_create: {}", std::strerror(errno)));
  for (std::size_t done = 0; done < image.size();) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(fmt::format("writing the module: {}", std::strerror(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Local: the module's own symbols never take the place of the
  // executable's for code loaded after it. The descriptor may be closed
  // once the object is mapped.
  void* handle = dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!handle) {
    const char* error = dlerror();
    return std::unexpected(std::string(error ? error : "dlopen failed"));
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(handle, kWindowModuleEntry));
  const WindowModule* module = entry ? entry() : nullptr;
  if (!module || !module->open_display || !module->make_window) {
    dlclose(handle);
    return std::unexpected(fmt::format("the module has no entry point {}", kWindowModuleEntry));
  }
  // Never unloaded: GTK and WebKit keep threads and handlers of their own
  // for the life of the process.
  return module;
}

}  // namespace

bool display_named() {
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

std::expected<const WindowModule*, std::string> load_window_module() {
  static std::once_flag once;
  static std::expected<const WindowModule*, std::string> loaded;
  std::call_once(once, [] { loaded = load_image(window_module_image()); });
  return loaded;
}

}  // namespace vantrel::shell
