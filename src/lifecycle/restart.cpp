#include "lifecycle/restart.hpp"

#include <limits.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lifecycle/watchdog.hpp"

namespace vantrel::lifecycle {
namespace {

struct Start {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

// Written once by `record_start` before any other thread exists.
Start& recorded() {
  static Start start;
  return start;
}

}  // namespace

void record_start(int argc, const char* const* argv) {
  Start& start = recorded();
  char buffer[PATH_MAX];
  ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (size > 0 && static_cast<std::size_t>(size) < sizeof buffer)
    start.executable.assign(buffer, buffer + size);
  start.arguments.assign(argv, argv + argc);
}

const std::filesystem::path& start_executable() {
  return recorded().executable;
}
const std::vector<std::string>& start_arguments() {
  return recorded().arguments;
}

Result<void> restart_in_place() {
  const Start& start = recorded();
  if (start.executable.empty() || start.arguments.empty()) {
    return fail(Error("The path of the running executable is unknown").context("Restart Vantrel"));
  }
  std::vector<char*> argv;
  for (const std::string& argument : start.arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const std::optional<std::uint16_t> watched = end_watchdog();
  // Nothing of this image may survive into the next one: a kept lock file
  // would make its lock attempt fail, a kept listener would take its port.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // The calling thread's signal mask would be inherited by the new image.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::execv(start.executable.c_str(), argv.data());

  Error error(std::strerror(errno));
  error.context("Restart Vantrel");
  if (watched) (void)spawn_watchdog(*watched);
  return fail(std::move(error));
}

}  // namespace vantrel::lifecycle
