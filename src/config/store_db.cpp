#include "config/store_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>

namespace vantrel::config::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;

Error sqlite_error(sqlite3* db) {
  return Error(db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

Error no_row() {
  return Error("Query returned no rows");
}

Result<Connection> Connection::open_existing(
    const std::filesystem::path& path, Access access,
    std::optional<std::chrono::milliseconds> busy_timeout) {
  // Even where SQLite reads URI names by default, a relative name beginning
  // with "file:" stays a file name.
  std::string name = path.native();
  if (name.starts_with("file:")) name.insert(0, "./");
  sqlite3* db = nullptr;
  const int flags = (access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error e = sqlite_error(db);
    sqlite3_close(db);
    return fail(std::move(e));
  }
  Connection connection(db);
  if (busy_timeout) {
    const auto ms = std::min<std::chrono::milliseconds::rep>(busy_timeout->count(), INT32_MAX);
    if (sqlite3_busy_timeout(
            db, static_cast<int>(std::max<std::chrono::milliseconds::rep>(ms, 0))) != SQLITE_OK) {
      return fail(connection.error());
    }
  }
  return connection;
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Error e = sqlite_error(db);
    sqlite3_close(db);
    return fail(std::move(e));
  }
  Connection connection(db);
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return fail(connection.error());
  // Every finished request writes its log row, a sample and route events:
  // with a write-ahead log a commit costs one append instead of two syncs of
  // the database file, and readers never wait for a writer. A commit stays
  // atomic; only the last commits before a power loss may be lost. Both
  // settings are best effort: a read-only file keeps its own journal mode.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  // Each operation opens its own connection: without this, closing the last
  // one would checkpoint and sync the whole log every time.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  // A checkpoint copies the newest version of every page in the log back
  // into the database file and syncs both. Under load every batch of
  // request-log rows rewrites most leaves of the index on their random ids,
  // so with the default threshold (1,000 pages, two or three batches) the
  // same pages were copied and synced again and again; at this threshold a
  // checkpoint copies each of them once for many batches. The log stays
  // bounded: the commit that passes the threshold checkpoints, and a log
  // file grown past the size limit (by one large transaction, or while a
  // long read held a checkpoint back) is cut back when it starts over.
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 4096", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA journal_size_limit = 33554432", nullptr, nullptr, nullptr);
  return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Every statement and transaction is finished by its owner first, and the
  // kept statements are finalised here, so close cannot be refused for
  // pending statements.
  for (auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
  sqlite3_close(db_);
  db_ = nullptr;
}

void Connection::count_log_frames(std::atomic<std::int64_t>& frames) {
  sqlite3_wal_hook(
      db_,
      [](void* counter, sqlite3*, const char*, int log) {
        static_cast<std::atomic<std::int64_t>*>(counter)->store(log, std::memory_order_relaxed);
        return SQLITE_OK;
      },
      &frames);
}

Result<Connection::Checkpointed> Connection::checkpoint_passive() {
  int log = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) !=
      SQLITE_OK) {
    return fail(error());
  }
  return Checkpointed{log, copied};
}

void Connection::release_memory() {
  sqlite3_db_release_memory(db_);
}

Error Connection::error() const {
  return sqlite_error(db_);
}

Result<void> Connection::exec_batch(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error());
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  return Statement(db_, stmt);
}

Result<Statement> Connection::prepare_kept(const char* sql) {
  for (auto& [text, stmt] : kept_) {
    if (text == sql) return Statement(db_, stmt, true);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  kept_.emplace_back(sql, stmt);
  return Statement(db_, stmt, true);
}

Result<void> Connection::run(std::string_view sql, std::initializer_list<Param> params) {
  Statement stmt = VANTREL_TRY(prepare(sql));
  VANTREL_TRY_VOID(stmt.bind(params));
  while (VANTREL_TRY(stmt.step())) {
  }
  return {};
}

Statement::~Statement() {
  if (!kept_) {
    sqlite3_finalize(stmt_);
  } else if (stmt_) {
    // Ends the statement's read or write at once (a later use must see the
    // database as it is then) and drops its values and its row.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Result<void> Statement::bind(std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string_view>(&p)) {
      rc = sqlite3_bind_text64(stmt_, index, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else {
      rc = sqlite3_bind_int64(stmt_, index, std::get<std::int64_t>(p));
    }
    if (rc != SQLITE_OK) return fail(sqlite_error(db_));
    ++index;
  }
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return fail(sqlite_error(db_));
  }
}

Result<void> Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return fail(sqlite_error(db_));
  return {};
}

std::optional<std::string> Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (!p) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::int64_t> Statement::integer(int column) const {
  if (is_null(column)) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<void> Statement::step_row() {
  if (!VANTREL_TRY(step())) return fail(no_row());
  return {};
}

Result<Transaction> Transaction::begin(Connection& connection, Kind kind) {
  VANTREL_TRY_VOID(
      connection.exec_batch(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&connection);
}

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction; the rollback
  // then fails harmlessly.
  if (connection_) (void)connection_->exec_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  Connection* c = std::exchange(connection_, nullptr);
  auto r = c->exec_batch("COMMIT");
  if (!r) (void)c->exec_batch("ROLLBACK");
  return r;
}

}  // namespace vantrel::config::db
