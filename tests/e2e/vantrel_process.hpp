#pragma once
// The real `vantrel` binary as a child process with a temporary HOME: started
// on a free port, its standard output and error captured, stopped by signal.
// The child is killed (by its own pid) if a test leaves it running, and its
// recovery watchdogs are waited for before the object goes, so that none
// writes into a HOME that is being removed.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

// A fresh temporary directory, removed with its contents at the end.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback port nobody listens on at the moment.
inline std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class VantrelProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `environment`: further "NAME=value" entries for the child.
  VantrelProcess(const std::filesystem::path& home, std::vector<std::string> args,
                 std::string binary = VANTREL_BINARY, std::vector<std::string> environment = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      ::setenv("HOME", home.c_str(), 1);
      for (std::string& entry : environment) ::putenv(entry.data());
      std::vector<char*> argv;
      argv.push_back(binary.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  VantrelProcess(const VantrelProcess&) = delete;
  VantrelProcess& operator=(const VantrelProcess&) = delete;
  ~VantrelProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      status_ = 128 + SIGKILL;
    }
    if (pid_ > 0) wait_for_watchdogs();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // The live recovery watchdogs started for this process: every process whose
  // command line is "{program} --vantrel-watchdog {our pid} {port}".
  std::vector<pid_t> watchdogs() const { return watchdogs_of(pid_); }

  static std::vector<pid_t> watchdogs_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const std::string parent_text = std::to_string(parent);
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::vector<std::string> args = command_line(static_cast<pid_t>(pid));
      if (args.size() >= 3 && args[1] == "--vantrel-watchdog" && args[2] == parent_text) {
        found.push_back(static_cast<pid_t>(pid));
      }
    }
    ::closedir(proc);
    return found;
  }

  // The arguments of process `pid`. A process that is just being started
  // shows none for a moment (its new image is mapped before its arguments
  // are); so does a kernel thread or a zombie, which has no executable.
  static std::vector<std::string> command_line(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    for (int attempt = 0; attempt < 200; ++attempt) {
      std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
      std::vector<std::string> args;
      std::string arg;
      while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
      if (!args.empty()) return args;
      std::error_code ec;
      auto executable = std::filesystem::read_symlink(dir + "/exe", ec);
      if (ec || executable.empty()) return {};
      ::usleep(1000);
    }
    return {};
  }

  // Waits (30 s at most) until every watchdog of this process has ended; the
  // process itself must have ended, or they wait for it. True when all ended.
  bool wait_for_watchdogs(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    auto deadline = Clock::now() + timeout;
    for (pid_t watchdog : watchdogs()) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, watchdog, 0));
      if (fd < 0) continue;  // already gone
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      ::close(fd);
      if (ready != 1) return false;
    }
    return true;
  }

  // The groups of the first match of `pattern` in standard output after the
  // previous match, waiting at most `timeout` for it.
  std::optional<std::vector<std::string>> wait_for_output(
      const std::regex& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      std::smatch m;
      std::string rest = stdout_.substr(consumed_);
      if (std::regex_search(rest, m, pattern)) {
        consumed_ += static_cast<std::size_t>(m.position(0) + m.length(0));
        std::vector<std::string> groups;
        for (std::size_t k = 1; k < m.size(); ++k) groups.push_back(m[k]);
        return groups;
      }
      if (!read_some(out_, stdout_, deadline)) return std::nullopt;
    }
  }

  // The port from the "listening on http://127.0.0.1:{port}" line, waiting
  // at most `timeout` for it.
  std::optional<std::uint16_t> listening_port(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    static const std::regex kLine("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    while (Clock::now() < deadline) {
      std::smatch m;
      if (std::regex_search(stdout_, m, kLine)) return static_cast<std::uint16_t>(std::stoi(m[1]));
      if (!read_some(out_, stdout_, deadline)) break;
    }
    return std::nullopt;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status once the process has ended within `timeout`; none if it
  // is still running.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      ::usleep(10000);
    }
    return status_;
  }

  // Whether standard error comes to contain `text` within `timeout`.
  bool standard_error_contains(std::string_view text,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    while (stderr_.find(text) == std::string::npos) {
      if (!read_some(err_, stderr_, deadline)) return false;
    }
    return true;
  }

  // Everything written to standard error so far (call after the exit).
  std::string standard_error() {
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (read_some(err_, stderr_, deadline)) {
    }
    return stderr_;
  }

 private:
  static bool read_some(int fd, std::string& into, Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::size_t consumed_ = 0;  // of stdout_, by wait_for_output
  std::string stderr_;
  std::optional<int> status_;
};

}  // namespace vantrel::testing
