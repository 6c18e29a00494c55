/*
 * Gives a test an empty home of its own and byte-exact helpers to fill and inspect it. TempHome
 * changes the environment of the whole process, so it should be built before any path is resolved,
 * and two of them should not overlap. A test may set the variables in kVariables afterwards; the
 * destructor clears them for the next test.
 */
#pragma once
// A temporary home directory made the process's HOME for the test's life,
// with small file helpers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::agent_adapters::test {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-home-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so dir_ is taken from pattern only after the
    // call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    if (const char* old = getenv("HOME")) old_home_ = old;
    setenv("HOME", dir_.c_str(), 1);
    for (const char* v : kVariables) unsetenv(v);
  }
  ~TempHome() {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    for (const char* v : kVariables) unsetenv(v);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

  static constexpr const char* kVariables[] = {
      "PI_CODING_AGENT_DIR", "GROK_HOME",       "HERMES_HOME",   "CURSOR_CONFIG_DIR",
      "OPENCLAW_STATE_DIR",  "XDG_CONFIG_HOME", "FASTCLAW_HOME", "OPENCLAW_CONFIG_PATH",
      "OPENCODE_CONFIG"};

 private:
  fs::path dir_;
  std::optional<std::string> old_home_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, an empty one gives "".
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file under `dir` with its bytes, by relative path.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), dir).string()] = *read_file(entry.path());
  }
  return files;
}

}  // namespace vantrel::agent_adapters::test
