#pragma once
// Child processes: the one way this program starts another program (the
// recovery watchdog, login-shell probes, agent tests, terminals).
//
// A child gets exactly the arguments given (no shell), the null device as
// standard input, standard output and error each either the null device or a
// pipe back to us, and no other descriptor of ours: everything from 3 up is
// closed in the child, whatever its close-on-exec flag. It starts in a
// session (and so a process group) of its own, so that signals sent to our
// group do not reach it and a time limit can kill it with everything it has
// started. Signal dispositions and the signal mask are reset to the defaults.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/unique_fd.hpp"

namespace vantrel::platform {

// Where a child's standard output or error goes.
enum class Output {
  null,  // the null device
  pipe,  // a pipe whose reading end the parent gets
};

struct SpawnRequest {
  // argv[0] names the program: a name containing "/" is run as it stands; a
  // bare name is searched in the PATH of `environment` (this process's PATH
  // when `environment` is none). Must not be empty.
  std::vector<std::string> argv;
  // The file to execute when it is not the one argv[0] names (for example
  // "/proc/self/exe"); used as it stands, without a search.
  std::filesystem::path program;
  // The child's whole environment as "NAME=value" entries; none: ours.
  std::optional<std::vector<std::string>> environment;
  Output standard_output = Output::null;
  Output standard_error = Output::null;
  // The child's working directory; empty: ours.
  std::filesystem::path directory;
};

// A started child. Dropping it neither waits for nor kills the process; a
// child that is never waited for stays a zombie until this process ends.
class Child {
 public:
  pid_t pid() const { return pid_; }
  // The reading ends of the pipes asked for (close-on-exec); empty otherwise.
  UniqueFd& standard_output() { return stdout_; }
  UniqueFd& standard_error() { return stderr_; }

 private:
  friend Result<Child> spawn(const SpawnRequest& request);
  pid_t pid_ = -1;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts the child. Fails with the system's message when a pipe cannot be
// made, the program cannot be found or executed ("No such file or
// directory", "Permission denied", ...).
[[nodiscard]] Result<Child> spawn(const SpawnRequest& request);

struct RunResult {
  // The exit code when the child exited; none when a signal ended it.
  std::optional<int> exit_code;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  // The signal's end left a core dump.
  bool core_dumped = false;
  // The time limit passed and the child's process group was killed.
  bool timed_out = false;
  std::string standard_output;
  std::string standard_error;
  // More than the capture limit was written; the text above stops there
  // (or, with `keep_tail`, starts there).
  bool truncated = false;

  bool succeeded() const { return exit_code == 0; }
};

struct RunLimits {
  std::chrono::milliseconds time_limit{10'000};
  // Bytes kept of each captured stream; the rest is read and dropped.
  std::size_t capture_limit = 8 * 1024 * 1024;
  // Which bytes are kept of a stream longer than the limit: its first ones,
  // or (for output whose answer comes last) its last ones.
  bool keep_tail = false;
};

// Starts the child, collects its piped output whole and waits for it to
// end. When the time limit passes first, its whole process group is killed
// with SIGKILL and the result says so. Output that is still buffered in a
// pipe when the child ends is collected; descendants that keep a pipe open
// after the child has ended are not waited for. Blocks the calling thread:
// never call it on the gateway's run time, use the blocking pool.
[[nodiscard]] Result<RunResult> run(const SpawnRequest& request, RunLimits limits = {});

// A descriptor (close-on-exec) that turns readable once process `pid` has
// ended, zombies included; empty when the process does not exist (errno
// ESRCH) or the kernel offers no such descriptor.
UniqueFd process_handle(pid_t pid);

// The environment of this process as "NAME=value" entries, with `name` set to
// `value` (added when missing): the usual way to build `environment`.
std::vector<std::string> environment_with(std::string_view name, std::string_view value);

}  // namespace vantrel::platform
