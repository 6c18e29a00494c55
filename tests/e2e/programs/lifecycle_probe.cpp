// A small application for the restart test: takes the gateway lock of the
// port given as its one argument, starts its watchdog, prints
//   ready pid={pid} watchdog={pid} inode={inode of its executable} generation={n}
// and on SIGUSR1 restarts in place with the generation counted up (through
// the environment, which the restart keeps). Its watchdog's restore writes
// "restored-{port}" into the data directory.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lifecycle/lock.hpp"
#include "lifecycle/restart.hpp"
#include "lifecycle/watchdog.hpp"

using namespace vantrel;

int main(int argc, char** argv) {
  lifecycle::record_start(argc, argv);
  auto restore = [](std::uint16_t port, const std::filesystem::path& home) -> Result<void> {
    std::ofstream(home / ".vantrel" / ("restored-" + std::to_string(port))) << "restored";
    return {};
  };
  if (lifecycle::watchdog_entry(argc, argv, restore)) return 0;
  if (argc != 2) return 2;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));

  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  auto held = lifecycle::lock(port);
  if (!held) {
    std::printf("failed: %s\n", held.error().message().c_str());
    return 1;
  }
  if (auto spawned = lifecycle::spawn_watchdog(port); !spawned) {
    std::printf("failed: %s\n", spawned.error().chain().c_str());
    return 1;
  }
  struct stat self {};
  ::stat("/proc/self/exe", &self);
  const char* generation = std::getenv("PROBE_GENERATION");
  const int current = generation ? std::atoi(generation) : 0;
  std::printf("ready pid=%d watchdog=%d inode=%lu generation=%d\n", static_cast<int>(::getpid()),
              static_cast<int>(*lifecycle::watchdog_pid()), static_cast<unsigned long>(self.st_ino),
              current);
  std::fflush(stdout);

  for (;;) {
    int signal = 0;
    sigwait(&usr1, &signal);
    ::setenv("PROBE_GENERATION", std::to_string(current + 1).c_str(), 1);
    auto restarted = lifecycle::restart_in_place();
    std::printf("failed: %s\n", restarted.error().chain().c_str());
    std::fflush(stdout);
  }
}
