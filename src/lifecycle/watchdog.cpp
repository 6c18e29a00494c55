#include "lifecycle/watchdog.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

#include "common/time.hpp"
#include "lifecycle/lock.hpp"
#include "lifecycle/notice.hpp"
#include "lifecycle/restart.hpp"
#include "platform/paths.hpp"
#include "platform/spawn.hpp"

namespace vantrel::lifecycle {
namespace {

// The watchdog this image started. Guarded by `mutex`.
struct Started {
  std::mutex mutex;
  std::optional<pid_t> pid;
  std::uint16_t port = 0;
};

Started& started() {
  static Started state;
  return state;
}

// An unsigned decimal of at most `max`, with one optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Returns once process `parent` has ended (zombies count as ended).
void wait_for_end(pid_t parent) {
  platform::UniqueFd handle = platform::process_handle(parent);
  if (!handle && errno == ESRCH) return;
  if (handle) {
    pollfd polled{handle.get(), POLLIN, 0};
    for (;;) {
      int ready = ::poll(&polled, 1, 1000);
      if (ready > 0) return;
      if (ready < 0 && errno != EINTR) break;
    }
  }
  // Without a process descriptor: ask once a second whether it still exists.
  while (::kill(parent, 0) == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

std::optional<WatchdogArguments> parse_watchdog_arguments(int argc, const char* const* argv) {
  if (argc < 4) return std::nullopt;
  auto parent = parse_unsigned(argv[2], 0xFFFF'FFFFu);
  if (!parent || *parent <= 1 ||
      *parent > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  // Any port: many instances run side by side on test and development
  // machines, each on a port of its own.
  auto port = parse_unsigned(argv[3], 65535);
  if (!port || *port == 0) return std::nullopt;
  return WatchdogArguments{static_cast<pid_t>(*parent), static_cast<std::uint16_t>(*port)};
}

Result<void> spawn_watchdog(std::uint16_t port) {
  // A program whose entry never looked for the watchdog option (a test
  // binary, say) would start itself again as a whole program, not as a watchdog.
  if (start_arguments().empty()) {
    return fail(
        Error("This program does not record its start").context("Start gateway recovery watchdog"));
  }
  end_watchdog();
  platform::SpawnRequest request;
  const std::filesystem::path& self = start_executable();
  request.argv = {self.empty() ? start_arguments().front() : self.string(),
                  std::string(kWatchdogOption), std::to_string(::getpid()), std::to_string(port)};
  // This very image, even when the file it came from has been replaced since.
  request.program = "/proc/self/exe";
  auto child = with_context(platform::spawn(request), "Start gateway recovery watchdog");
  if (!child) return fail(std::move(child.error()));
  Started& state = started();
  std::lock_guard lock(state.mutex);
  state.pid = child->pid();
  state.port = port;
  return {};
}

std::optional<pid_t> watchdog_pid() {
  Started& state = started();
  std::lock_guard lock(state.mutex);
  return state.pid;
}

std::optional<std::uint16_t> end_watchdog() {
  Started& state = started();
  std::lock_guard lock(state.mutex);
  if (!state.pid) return std::nullopt;
  const pid_t pid = *std::exchange(state.pid, std::nullopt);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return state.port;
}

bool watchdog_entry(int argc, const char* const* argv, const RestoreGateway& restore) {
  if (argc < 2 || std::string_view(argv[1]) != kWatchdogOption) return false;
  auto arguments = parse_watchdog_arguments(argc, argv);
  if (!arguments) return true;
  const std::filesystem::path home = platform::home_dir();
  if (home.empty()) return true;
  watch_parent(arguments->parent, arguments->port, home, restore);
  return true;
}

void watch_parent(pid_t parent, std::uint16_t port, const std::filesystem::path& home,
                  const RestoreGateway& restore, WatchOptions options) {
  wait_for_end(parent);
  // A home that is gone holds nothing to restore; the lock attempt would
  // only create it again.
  std::error_code ec;
  if (!std::filesystem::is_directory(home, ec)) return;
  const std::filesystem::path directory = home / ".vantrel";
  constexpr std::chrono::milliseconds kLockPause{10};
  auto held =
      lock_at(directory, port, static_cast<int>(options.lock_grace / kLockPause) + 1, kLockPause);
  if (!held) return;  // a new application has the port, or nothing can be done
  if (port_answers(port, options.probe_timeout)) return;
  Result<void> outcome = restore ? restore(port, home) : Result<void>{};
  (void)write_notice(directory, port, notice_line(time::now(), outcome));
}

bool port_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return true;
  if (errno != EINPROGRESS) return false;
  pollfd polled{fd.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&polled, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace vantrel::lifecycle
