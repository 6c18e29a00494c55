/*
 * Gives a store test its own temporary directory and two ways to the database in it: the store,
 * and short-lived raw connections that bypass it. Tests declare the `TempHome` first, so that
 * locals opened on its paths are destroyed before the directory is removed. Some helpers record a
 * test failure and go on, others throw, so a caller has to know which one it uses.
 */
#pragma once
// A fresh temporary home for store tests, and raw access to its database
// that goes around the store.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/store.hpp"
#include "config/store_db.hpp"

namespace vantrel::config::fixture {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-home-XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempHome() {
    std::error_code ec;
    // The `error_code` overload reports a failed removal without a filesystem exception, which
    // must not leave a destructor.
    fs::remove_all(root_, ec);
  }
  // A copy would delete the directory while the other object still used it.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& root() const { return root_; }
  fs::path data_dir() const { return root_ / ".vantrel"; }
  fs::path db_path() const { return data_dir() / "vantrel.db"; }

 private:
  fs::path root_;
};

inline std::shared_ptr<ConfigStore> open_store(const fs::path& path) {
  auto store = ConfigStore::open(path);
  if (!store) ADD_FAILURE() << "open: " << store.error().chain();
  // The result is null after a failed open, so a test that continues must check it before use.
  return store ? *store : nullptr;
}

inline db::Connection raw(const fs::path& path) {
  auto c = db::Connection::open(path);
  if (!c) throw std::runtime_error(c.error().chain());
  return std::move(*c);
}

inline void raw_run(const fs::path& path, std::string_view sql,
                    std::initializer_list<db::Param> params = {}) {
  // The connection is local and closes on return, before the test goes back to the store.
  auto c = raw(path);
  auto r = c.run(sql, params);
  if (!r) ADD_FAILURE() << std::string(sql) << ": " << r.error().chain();
}

// The first column of every row of a query.
inline std::vector<std::string> raw_column(const fs::path& path, std::string_view sql,
                                           std::initializer_list<db::Param> params = {}) {
  auto c = raw(path);
  auto stmt = c.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().chain());
  if (!stmt->bind(params)) throw std::runtime_error("bind");
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) throw std::runtime_error(row.error().chain());
    if (!*row) break;
    // A NULL becomes the text "<null>", so the row still counts in the result.
    out.push_back(stmt->text(0).value_or("<null>"));
  }
  return out;
}

inline std::optional<std::string> stored_config(const fs::path& path) {
  auto rows =
      raw_column(path, "SELECT value FROM app_meta WHERE key = ?1", {std::string_view("config")});
  // No row gives nullopt, which differs from a row holding empty text.
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // A path that cannot be examined gives 0, which fails a comparison with an expected mode such as
  // 0600.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Marks the database file read-only for SQLite itself (the file-format write
// version above 2), which holds even for a process running as root.
inline void make_read_only(const fs::path& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // Opening for both reading and writing keeps the contents. Byte 18 of the SQLite header is the
  // write version, so this single byte changes.
  f.seekp(18);
  f.put('\x03');
}

}  // namespace vantrel::config::fixture
