#pragma once
// A thin owner of SQLite connections and statements for the configuration
// store. Every statement takes its values as bound parameters; SQL text is
// always a constant of the caller.
//
// A `Connection` belongs to one thread at a time: it is opened without
// SQLite's per-connection mutex.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::config::db {

// A value bound to a positional parameter (?1, ?2, ...); nullptr binds NULL.
using Param = std::variant<std::string_view, std::int64_t, std::nullptr_t>;

// A text parameter that is NULL when absent. The text must outlive the
// statement's binding.
inline Param nullable(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return nullptr;
}
inline Param nullable(std::optional<std::int64_t> value) {
  if (value) return *value;
  return nullptr;
}

// The error of a query that was expected to return a row and returned none.
Error no_row();

// How `Connection::open_existing` opens a database that belongs to another
// program: the file must exist (it is never created), its name is a plain
// path (no "file:" URI), and its journal mode is left as it is.
enum class Access { ReadOnly, ReadWrite };

class Statement;

class Connection {
 public:
  // Opens `path` read-write, creating it when missing, with URI file names
  // accepted and a 5-second busy timeout. Errors are SQLite's own messages.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path);
  // Opens an existing database, read-only or read-write, without creating
  // it. Without a busy timeout a locked database fails at once.
  [[nodiscard]] static Result<Connection> open_existing(
      const std::filesystem::path& path, Access access,
      std::optional<std::chrono::milliseconds> busy_timeout = std::nullopt);

  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs constant SQL without parameters, possibly several statements.
  [[nodiscard]] Result<void> exec_batch(const char* sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Like `prepare`, for statements run often on a long-lived connection: the
  // compiled statement is kept by the connection and only reset (bindings
  // cleared) when the returned `Statement` is dropped. `sql` must be a
  // constant; one use at a time per text.
  [[nodiscard]] Result<Statement> prepare_kept(const char* sql);
  // Prepares, binds and steps a statement that returns no rows.
  [[nodiscard]] Result<void> run(std::string_view sql, std::initializer_list<Param> params = {});

  // Leaves the checkpoints of the write-ahead log to the caller: this
  // connection's commits no longer checkpoint, and after each of them
  // `frames` holds the number of frames in the log. `frames` must outlive
  // the connection.
  void count_log_frames(std::atomic<std::int64_t>& frames);
  // What a passive checkpoint found: frames in the log, and how many of
  // them are now in the database file.
  struct Checkpointed {
    std::int64_t log = 0;
    std::int64_t copied = 0;
  };
  // Copies what it can of the write-ahead log into the database file,
  // without waiting for readers or writers and without holding them up.
  // "database is locked" while another checkpoint runs.
  [[nodiscard]] Result<Checkpointed> checkpoint_passive();

  // Frees what this connection's page cache holds.
  void release_memory();

  // The last error of this connection, as an error value.
  Error error() const;
  sqlite3* handle() { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::vector<std::pair<const char*, sqlite3_stmt*>> kept_;  // by the constant's address
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), kept_(other.kept_) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  [[nodiscard]] Result<void> bind(std::initializer_list<Param> params);
  // Advances to the next row: true when a row is available, false when done.
  [[nodiscard]] Result<bool> step();
  // Makes the statement ready to be bound and run again.
  [[nodiscard]] Result<void> reset();
  // Text of a column of the current row; NULL reads as none.
  std::optional<std::string> text(int column) const;
  // Integer of a column of the current row (SQLite's conversion for other
  // types); NULL reads as none.
  std::optional<std::int64_t> integer(int column) const;
  bool is_null(int column) const;
  // Steps to the first row, failing with `no_row()` when there is none.
  [[nodiscard]] Result<void> step_row();

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool kept = false)
      : db_(db), stmt_(stmt), kept_(kept) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool kept_;  // owned by the connection: reset, not finalised, when dropped
};

// An open transaction that rolls back when dropped without `commit`.
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  [[nodiscard]] static Result<Transaction> begin(Connection& connection, Kind kind);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;  // null once committed or rolled back
};

}  // namespace vantrel::config::db
