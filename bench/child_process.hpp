#pragma once
// A program run by the benchmark driver: started with extra environment,
// its standard output read for the port it listens on, its resident memory
// read from /proc, stopped by signal. It dies with the driver
// (PR_SET_PDEATHSIG) and is killed, by its own pid, if still running when
// this object goes away.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::bench {

class ChildProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Standard error goes to the file `error_path` (so that a chatty child
  // never blocks on a full pipe).
  ChildProcess(std::string program, std::vector<std::string> args, std::string error_path,
               Environment environment = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The port of the first "listening on http://127.0.0.1:{port}" line on
  // standard output, waiting at most `timeout`.
  std::optional<std::uint16_t> listening_port(std::chrono::milliseconds timeout);
  // The first group of the first match of `pattern` on standard output,
  // waiting at most `timeout`.
  std::optional<std::string> output_match(const std::regex& pattern,
                                          std::chrono::milliseconds timeout);

  // Resident set size and its peak, in bytes, from /proc/{pid}/status.
  std::optional<std::uint64_t> resident_bytes() const;
  std::optional<std::uint64_t> peak_resident_bytes() const;
  // User plus system CPU time used so far, in seconds (/proc/{pid}/stat),
  // at the clock tick's resolution.
  std::optional<double> cpu_seconds() const;

  // Sends SIGTERM and waits at most `timeout` for the exit; the exit status,
  // or none (the process is then killed).
  std::optional<int> stop(std::chrono::milliseconds timeout);

  // Sends SIGKILL and waits for the end.
  void kill();

  // What the child wrote to standard error so far.
  std::string standard_error() const;

 private:
  std::optional<std::uint64_t> status_field(const char* name) const;

  pid_t pid_ = -1;
  int out_ = -1;
  std::string error_path_;
  std::string stdout_;
  bool exited_ = false;
};

}  // namespace vantrel::bench
