// Preloaded into the `vantrel` binary by the crash tests (LD_PRELOAD). Every
// rename over, and every removal of, a file under $HOME (the data directory
// "$HOME/.vantrel" aside) that succeeds is one step of a change to agent
// files: the atomic write of a file, journal or backup ends with its rename,
// and deleting one is a removal. Configured through the environment:
//   VANTREL_STOP_AFTER=N  the process stops itself (SIGSTOP) right after step
//                         N, so that the test can kill it and its watchdog
//                         exactly there;
//   VANTREL_STEP_FD=fd    one byte is written to that descriptor per step;
//   VANTREL_STEP_LOG=path one line per step is appended to that file:
//                         "{monotonic ns} rename|remove {path below $HOME}".
// Only the application counts: its watchdog (the same binary with
// "--vantrel-watchdog") and any other program that inherits the variable
// pass every call straight through.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Settings {
  bool active = false;
  std::string home;  // with a final "/"
  long stop_after = 0;
  int step_fd = -1;
  std::string log;
};

bool application_process() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char* name = std::strrchr(exe, '/');
  if (std::strcmp(name ? name + 1 : exe, "vantrel") != 0) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return args.find("--vantrel-watchdog") == std::string::npos;
}

const Settings& settings() {
  static const Settings loaded = [] {
    Settings s;
    const char* home = std::getenv("HOME");
    if (!home || !*home || !application_process()) return s;
    s.active = true;
    s.home = home;
    if (s.home.back() != '/') s.home += '/';
    if (const char* n = std::getenv("VANTREL_STOP_AFTER")) s.stop_after = std::atol(n);
    if (const char* fd = std::getenv("VANTREL_STEP_FD")) s.step_fd = std::atoi(fd);
    if (const char* log = std::getenv("VANTREL_STEP_LOG")) s.log = log;
    return s;
  }();
  return loaded;
}

std::atomic<long> steps{0};

void step(const char* operation, const char* path) {
  const Settings& s = settings();
  if (!s.active || std::strncmp(path, s.home.c_str(), s.home.size()) != 0) return;
  const char* below = path + s.home.size();
  if (std::strncmp(below, ".vantrel/", 9) == 0) return;
  const long n = ++steps;
  if (!s.log.empty()) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[4096];
    const int length = std::snprintf(
        line, sizeof line, "%lld %s %s\n",
        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, operation, below);
    const int fd = ::open(s.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line, static_cast<std::size_t>(length));
      ::close(fd);
    }
  }
  if (s.step_fd >= 0) {
    const char byte = 1;
    (void)!::write(s.step_fd, &byte, 1);
  }
  if (n == s.stop_after) ::raise(SIGSTOP);
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  if (result == 0) step("rename", to);
  return result;
}

extern "C" int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  const int result = real(path);
  if (result == 0) step("remove", path);
  return result;
}

extern "C" int remove(const char* path) {
  static const auto real = next<int (*)(const char*)>("remove");
  const int result = real(path);
  if (result == 0) step("remove", path);
  return result;
}
