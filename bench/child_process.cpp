/*
 * Starts a program with fork and exec, sends its standard error to a file and keeps the read end
 * of a pipe on its standard output. Output is read only while output_match waits, and it collects
 * in a buffer that later searches see again. Memory and CPU figures come from /proc under the
 * child's pid. The pid and the exited flag together decide whether the process may still be
 * signalled, so a pid that has been waited for is not used again.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace vantrel::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Appends one chunk of at most 4096 bytes. Timeout, error and end of output all give false, so the
// caller cannot tell them apart. The remaining time is cut to whole milliseconds, so less than one
// counts as expired.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0 || fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           std::string error_path, Environment environment)
    : error_path_(std::move(error_path)) {
  int out[2];
  // Close-on-exec keeps these descriptors out of programs started later. The copies that dup2 puts
  // on 1 and 2 do not carry the flag and so survive the exec. On failure pid_ stays -1, and the
  // other methods treat the object as not running.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const int err = ::open(error_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  // Read before the fork, so that the child can compare it with its own parent.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the driver ended before prctl took effect, the death signal would never arrive. The child
    // then has a different parent and exits by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::close(out[0]);
    // The last argument makes these values replace inherited ones of the same name, in the child
    // only.
    for (auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv fails. Descriptor 2 already points to the error file, so the message
    // shows up in standard_error(), and the exit status is 127.
    std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err);
  // The parent has closed its own write end by now; while it stayed open, reading could never
  // reach end of file.
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::uint16_t> ChildProcess::listening_port(std::chrono::milliseconds timeout) {
  static const std::regex kLine("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  auto port = output_match(kLine, timeout);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(*port));
}

std::optional<std::string> ChildProcess::output_match(const std::regex& pattern,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::smatch m;
    // Searches before reading, so text collected by an earlier call can match at once, even with a
    // zero timeout. `pattern` needs a group, since the first one is the result.
    if (std::regex_search(stdout_, m, pattern)) return m[1].str();
    if (!read_some(out_, stdout_, deadline)) return std::nullopt;
  }
}

std::optional<std::uint64_t> ChildProcess::status_field(const char* name) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      // Parsing skips the blanks and stops at the unit: "VmRSS:  2048 kB" gives 2048 * 1024 =
      // 2097152 bytes.
      return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;  // the value is in kB
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ChildProcess::resident_bytes() const {
  return status_field("VmRSS");
}
std::optional<std::uint64_t> ChildProcess::peak_resident_bytes() const {
  return status_field("VmHWM");
}

std::optional<double> ChildProcess::cpu_seconds() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may
  // hold spaces: state is the third field, utime and stime the 14th and 15th.
  const std::size_t close = stat.rfind(')');
  // The last parenthesis is the one searched for, because the command name may itself contain
  // some.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string skipped;
  // Skips eleven fields, the 3rd to the 13th, so that the next two reads are utime and stime.
  for (int k = 3; k < 14; ++k) fields >> skipped;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return std::nullopt;
  // Both are in clock ticks: 150 user and 50 system ticks at 100 per second make 2.0 seconds.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Polls about every 10 ms without blocking. On a timeout exited_ stays false and the process is
// left as it is, so a later kill() or the destructor still ends it.
std::optional<int> ChildProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || exited_) return std::nullopt;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // A death by signal is reported the way shells do, so SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(10000);
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  // waitpid has released the pid, which the system may now reuse; the flag keeps the destructor
  // from signalling it.
  exited_ = true;
}

std::string ChildProcess::standard_error() const {
  std::ifstream file(error_path_);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace vantrel::bench
