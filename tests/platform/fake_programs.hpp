#pragma once
// Test helpers for code that starts other programs: fake programs (shell
// scripts) that log their arguments, and a scoped environment variable
// (with the temporary directory and file helpers of support/temp_dir.hpp).

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantrel::testing {

// An executable /bin/sh script at `path` that appends each of its arguments
// as one line to "{path}.log", then runs `body`. A log that did not exist
// appears with its lines already in it (a hard link of a finished file), so
// that a test waiting for it to exist never reads it half-written.
inline void write_fake(const std::filesystem::path& path, const std::string& body = "exit 0") {
  write_file(
      path,
      fmt::format("#!/bin/sh\n"
                  "log='{}.log'\n"
                  "part=\"$log.$$.part\"\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$part\"\n"
                  "/bin/ln \"$part\" \"$log\" 2>/dev/null || /bin/cat \"$part\" >> \"$log\"\n"
                  "/bin/rm -f \"$part\"\n"
                  "{}\n",
                  path.string(), body),
      0755);
}

// The logged arguments of a fake, one per element; none when it never ran.
inline std::optional<std::vector<std::string>> fake_log(const std::filesystem::path& fake) {
  std::filesystem::path log = fake.string() + ".log";
  if (!std::filesystem::exists(log)) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until `path` exists (a fake started in the background ran); false
// after a generous limit that only a broken test reaches.
inline bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sets (or, with none, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vantrel::testing
