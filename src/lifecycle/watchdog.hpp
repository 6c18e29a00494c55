#pragma once
// The recovery watchdog: a second copy of this program, started by the
// application at launch, that waits for the application to end and then,
// when nothing answers on the gateway port any more, puts the agents'
// configuration back and leaves a recovery notice.
//
// It is started as "{program} --vantrel-watchdog {parent pid} {port}" with
// the null device as standard input, output and error, in a session of its
// own and without any descriptor of the application's (an inherited lock
// would make its own lock attempt fail, an inherited listening socket would
// answer its probe: recovery would never run).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::lifecycle {

inline constexpr std::string_view kWatchdogOption = "--vantrel-watchdog";

// Puts back every agent configuration that points at the gateway on `port`
// under `home`; the watchdog's one piece of real work.
using RestoreGateway =
    std::function<Result<void>(std::uint16_t port, const std::filesystem::path& home)>;

struct WatchdogArguments {
  pid_t parent = 0;
  std::uint16_t port = 0;
};

// The parent and port of a watchdog command line (argv[0] first), or none
// when it names no valid pair: the parent an unsigned 32-bit decimal (a
// leading "+" allowed) other than 0 and 1, the port one of 1 to 65535.
std::optional<WatchdogArguments> parse_watchdog_arguments(int argc, const char* const* argv);

// Starts the watchdog for `port` from this process's own executable image
// and remembers its pid for `restart_in_place`. It is never waited for or
// told anything. Precondition: the program's entry called `record_start`
// and `watchdog_entry` (otherwise this fails rather than starting the whole
// program again). Errors carry the context "Start gateway recovery watchdog".
[[nodiscard]] Result<void> spawn_watchdog(std::uint16_t port);

// The pid of the watchdog this image started, if any.
std::optional<pid_t> watchdog_pid();

// Ends the watchdog this image started (SIGKILL, then collects it) and
// forgets it; returns the port it was watching, none when there was none.
std::optional<std::uint16_t> end_watchdog();

// True when this process was started as a watchdog ("--vantrel-watchdog" as
// the first argument); its work is then done and the caller must end the
// process with status 0 at once. Invalid arguments or a missing home
// directory end the work before it starts.
bool watchdog_entry(int argc, const char* const* argv, const RestoreGateway& restore);

struct WatchOptions {
  // How long the probe waits for the gateway port to accept.
  std::chrono::milliseconds probe_timeout{250};
  // How long the lock is tried again. A parent's end shows on its process
  // descriptor a moment before the kernel has dropped its lock; a lock still
  // held after this belongs to a new application.
  std::chrono::milliseconds lock_grace{1000};
};

// The watchdog's work: waits until process `parent` has ended, then (unless
// `home` is no longer a directory) takes the gateway lock of `port` under
// `home` (and stops when it cannot be taken within `lock_grace`), probes
// 127.0.0.1:`port` (and stops when it answers), restores, and writes the
// notice. Reports nothing; blocks until done.
void watch_parent(pid_t parent, std::uint16_t port, const std::filesystem::path& home,
                  const RestoreGateway& restore, WatchOptions options = {});

// Whether something accepts TCP connections on 127.0.0.1:`port` within
// `timeout`.
bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace vantrel::lifecycle
