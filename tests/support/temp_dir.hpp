#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test, and whole-file reads and writes.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return root_ / name; }

  // Names of the entries of `dir` (default: the root), sorted.
  std::vector<std::string> names(const std::filesystem::path& dir = {}) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? root_ : dir)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path root_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` as the whole file, making its directory first. `mode`, when
// given (not -1), is set afterwards; otherwise the file keeps the mode it had
// or gets the default one.
inline void write_file(const std::filesystem::path& path, std::string_view bytes, int mode = -1) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (mode != -1) ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

}  // namespace vantrel::testing
