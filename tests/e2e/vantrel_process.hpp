#pragma once
// The real `vantrel` binary as a child process with a temporary HOME: started
// on a free port, its standard output and error captured, stopped by signal.
// The child is killed (by its own pid) if a test leaves it running.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

class VantrelProcess {
 public:
  using Clock = std::chrono::steady_clock;

  VantrelProcess(const std::filesystem::path& home, std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      ::setenv("HOME", home.c_str(), 1);
      std::vector<char*> argv;
      std::string binary = VANTREL_BINARY;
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
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The port from the "listening on http://127.0.0.1:{port}" line, waiting
  // at most `timeout` for it.
  std::optional<std::uint16_t> listening_port(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    static const std::regex kLine("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    auto port = output_match(kLine, timeout);
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(*port));
  }

  // The first group of the first match of `pattern` in standard output,
  // waiting at most `timeout` for it.
  std::optional<std::string> output_match(const std::regex& pattern,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      std::smatch m;
      if (std::regex_search(stdout_, m, pattern)) return m[1].str();
      if (Clock::now() >= deadline || !read_some(out_, stdout_, deadline)) break;
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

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
  bool standard_error_contains(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
  std::string stderr_;
  std::optional<int> status_;
};

}  // namespace vantrel::testing
