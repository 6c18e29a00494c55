#pragma once
// The configuration store: owner of the application database and of the
// cached configuration document.
//
// One store exists per process, shared by reference between the application
// state and the running gateway. The document is read from the database once,
// at `open`; afterwards the cache is always the last document this process
// wrote successfully, and a change becomes visible to readers only after its
// database write succeeded. Request-log rows live in the same database and
// are never cached; keys are read from the credentials table once and then
// served from memory (see `SecretCache`) until a credential write or a
// replaced database file.
//
// Threads: every member may be called from any thread. The cached document
// is immutable once published: `update`, `update_checked` and `add_event`
// are serialised on the writers' mutex and work on a copy; after the
// database write succeeded the copy replaces the cached document in one
// pointer swap. So a reader never waits for a database write (the gateway
// reads the document on every request): it sees the document as it was
// before the write, exactly as if it had come a moment earlier, and the
// change once the write is done.
//
// SQLite connections (5-second busy timeout) are lent from a small pool and
// go back to it after each operation; opening one costs a schema read and
// the write-ahead log's index, which would otherwise be paid on every
// request. A pooled connection is used only while the database file is
// unchanged since the pool last looked (same file, size and modification
// time); when the file was replaced, removed or changed, the pool is emptied
// and the next operation opens the path afresh. The
// credential and request-log operations take no in-process lock beyond the
// pool's.
//
// A fatal failure (an exception) inside a write poisons the store: every
// later `read`, `update`, `update_checked` and `add_event` throws
// `LockPoisoned` instead of working on a document that may be half changed.
// That exception is a fatal internal error, not an error value.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "config/app_config.hpp"
#include "config/credentials.hpp"
#include "config/request_log.hpp"
#include "config/route_event.hpp"
#include "config/secret_cache.hpp"
#include "config/store_db.hpp"

namespace vantrel::config {

// The request-log listing: rows at or after ?1, newest first, equal times
// by id descending; served by the index on (created_at, id) without a sort.
inline constexpr std::string_view kRequestLogsQuery =
    "SELECT data FROM request_logs WHERE created_at >= ?1 ORDER BY created_at DESC, id DESC";

// Credential accounts.
inline constexpr std::string_view kQelAccount = "vantrel-cloud";
std::string provider_account(std::string_view provider_id);

class LockPoisoned : public std::logic_error {
 public:
  LockPoisoned() : std::logic_error("config lock poisoned") {}
};

// A credential step taken in the same transaction as a checked update: the
// key under `from_account` moves to `to_account` (when they differ), then
// `new_value`, when given, is stored under `to_account`. With `erase`, the
// key under `to_account` is deleted instead, and the rest is not looked at.
struct CredentialChange {
  std::string from_account;
  std::string to_account;
  std::optional<std::string> new_value;
  bool erase = false;

  // The key under `account` deleted with the document write.
  static CredentialChange deletion(std::string account) {
    return {account, account, std::nullopt, true};
  }
  // `value` stored under `account` with the document write.
  static CredentialChange storing(std::string account, std::string value) {
    return {account, account, std::move(value), false};
  }
};

// The store's messages for a failed document write, key write and key
// delete; commands answer them too for those steps taken inside
// `update_checked`.
inline constexpr std::string_view kSaveConfigFailed = "save Vantrel configuration";
inline constexpr std::string_view kSaveCredentialFailed = "save local credential";
inline constexpr std::string_view kDeleteCredentialFailed = "delete local credential";

// What a failed database step of `update_checked` answers. Unset, the
// database's own text; a command whose users expect its own message names
// it here, for the key step and for the document write (the transaction's
// begin and commit included). A connection that cannot be opened always
// answers "open Vantrel database".
struct WriteMessages {
  std::string_view credential;
  std::string_view document;
};

class ConfigStore {
 public:
  // Opens (creating when missing) the database at `path`: the directory is
  // made 0700, the file 0600, the credential key file is loaded or created
  // beside it, the schema is created, and the document is loaded or a fresh
  // default one stored; the start-up migrations run in the same IMMEDIATE
  // transaction. Called once at start-up.
  [[nodiscard]] static Result<std::shared_ptr<ConfigStore>> open(std::filesystem::path path);

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A new connection to the database; "open Vantrel database" on failure.
  [[nodiscard]] Result<db::Connection> connect() const;

  // A deep copy of the current document; changing it changes nothing stored.
  AppConfig read() const;

  // The current document itself, shared and immutable; for readers that
  // change nothing and want no copy.
  std::shared_ptr<const AppConfig> snapshot() const;

  // Runs `edit` on a copy of the document and stores whatever the copy then
  // holds (the edit cannot stop the write); only after the write succeeded
  // does the copy become the cached document. Returns the edit's value, or
  // "open Vantrel database" / "save Vantrel configuration" with the cache
  // unchanged.
  template <typename Edit>
  auto update(Edit&& edit) -> Result<std::invoke_result_t<Edit&, AppConfig&>> {
    return update_through(Use::Any, std::forward<Edit>(edit));
  }
  // The same, written through the connection of `save_request_logs`, one
  // after another with the row batches: for the gateway's writer, whose
  // rows keep that connection's page cache filled with the indexes they
  // update. A commit by any other connection would empty that cache (the
  // library cannot tell which pages another connection changed), and the
  // next batch would read every index page again. Like the batches, its
  // commit does not checkpoint the write-ahead log.
  template <typename Edit>
  auto update_beside_rows(Edit&& edit) -> Result<std::invoke_result_t<Edit&, AppConfig&>> {
    return update_through(Use::RowBatches, std::forward<Edit>(edit));
  }

  // Runs `edit` on a copy; its failure is returned unchanged and nothing is
  // written. Otherwise `change` and the document are written in one
  // transaction; any failure rolls both back, leaves the cache unchanged and
  // answers as `messages` says.
  [[nodiscard]] Result<void> update_checked(const std::function<Result<void>(AppConfig&)>& edit,
                                            std::optional<CredentialChange> change = std::nullopt,
                                            WriteMessages messages = {});

  // Puts `event` first in the document's events, keeps the 250 newest and
  // stores the document, with the messages of `update`.
  [[nodiscard]] Result<void> add_event(RouteEvent event);

  // ---- credentials (sealed at rest; opened keys cached in memory) ----

  // The key under `account`; none when there is none, when it is empty, and
  // when anything fails: a failure is never reported. Served from memory
  // after the first read, without a database read or an unsealing.
  std::optional<std::string> read_secret(std::string_view account) const;
  // Inserts or replaces the key under `account`; "save local credential".
  [[nodiscard]] Result<void> write_secret(std::string_view account, std::string_view value) const;
  // Deletes the key under `account` (none is no error); "delete local credential".
  [[nodiscard]] Result<void> delete_secret(std::string_view account) const;

  // ---- request-log rows (never cached) ----

  // Inserts the log, replacing the row of the same id.
  [[nodiscard]] Result<void> save_request_log(const RequestLog& log) const;
  // Inserts the logs in one transaction: all of them or, on a failure,
  // none. These commits do not checkpoint the write-ahead log: the caller
  // runs `checkpoint_log` elsewhere when `log_frames` has grown (until it
  // does, the next commit of any other operation checkpoints as usual).
  [[nodiscard]] Result<void> save_request_logs(const std::vector<RequestLog>& logs) const;
  // The same for records already in their stored form.
  [[nodiscard]] Result<void> save_request_logs(std::span<const StoredLog> logs) const;

  // The log of that id, or none.
  [[nodiscard]] Result<std::optional<RequestLog>> request_log(std::string_view id) const;
  // Every log whose created_at is at or after `since` (RFC 3339 UTC text in
  // the stored form), newest first, equal times by id descending. One row
  // that does not read fails the whole query.
  [[nodiscard]] Result<std::vector<RequestLog>> request_logs(std::string_view since) const;
  // The same rows as `request_logs`, as their stored JSON text, unread; for
  // callers that read them on several threads.
  [[nodiscard]] Result<std::vector<std::string>> request_log_texts(std::string_view since) const;
  // The logs of the last 24 hours, newest first, at most 500.
  [[nodiscard]] Result<std::vector<RequestLog>> recent_cost_logs() const;

  // ---- the write-ahead log ----

  // The frames in the write-ahead log after the last `save_request_logs`.
  std::int64_t log_frames() const { return row_log_frames_.load(std::memory_order_relaxed); }
  // Copies the write-ahead log into the database file without waiting for
  // or holding up readers and writers (a passive checkpoint), again while
  // rows committed meanwhile remain, a few rounds at most; a log copied
  // whole starts over at the next commit. Fails with "database is locked"
  // while another checkpoint runs. Blocking: off the writers' thread, so
  // that its copies and syncs do not stall their commits.
  [[nodiscard]] Result<void> checkpoint_log() const;
  // Frees the page caches of the connections not in use now, the row
  // batches' large one included: after a burst of requests they hold
  // megabytes that a quiet gateway does not need. They fill again as used.
  void release_memory() const;

 private:
  ConfigStore(std::filesystem::path path, CredentialKey key, AppConfig config)
      : path_(std::move(path)),
        key_(std::move(key)),
        config_(std::make_shared<const AppConfig>(std::move(config))),
        secrets_(SecretCache::of(path_)) {}

  // The key as the credentials table holds it now (none: no key); none
  // when the read failed.
  std::optional<std::optional<std::string>> read_stored_secret(std::string_view account) const;
  // Empties the key cache after a credential change and reads the keys it
  // held afresh, on the writer's thread, so that the gateway's next
  // requests find them in memory again.
  void renew_secrets() const;
  struct RenewSecrets;

  // One change at a time; poisons the store when it is left by an
  // exception.
  class WriteSection {
   public:
    explicit WriteSection(ConfigStore& store);
    ~WriteSection();
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;

   private:
    ConfigStore& store_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // What a connection is lent for. The request-log batches of the
  // gateway's writer get a connection of their own, kept apart from the
  // pool, with a page cache large enough for the indexes they update (see
  // save_request_logs), lent to one caller at a time (the next waits for
  // it); every other operation shares the pool's small ones.
  enum class Use { Any, RowBatches };

  template <typename Edit>
  auto update_through(Use use, Edit&& edit) -> Result<std::invoke_result_t<Edit&, AppConfig&>>;

  // A connection lent by the pool for one operation; it goes back when
  // dropped, unless a transaction was left open on it.
  class Lent {
   public:
    Lent(const ConfigStore& store, db::Connection connection, std::uint64_t generation, Use use,
         std::unique_lock<std::mutex> batches = {});
    Lent(Lent&& other) noexcept = default;
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    Lent& operator=(Lent&&) = delete;
    ~Lent();
    db::Connection* operator->() { return &*connection_; }
    db::Connection& operator*() { return *connection_; }

   private:
    // The row batches' turn, held until the connection is back in the pool.
    std::unique_lock<std::mutex> batches_;
    const ConfigStore* store_;
    std::optional<db::Connection> connection_;
    std::uint64_t generation_;
    std::int64_t changes_;  // the connection's count of changed rows when lent
    Use use_;
  };
  [[nodiscard]] Result<Lent> borrow(Use use = Use::Any) const;

  // The document as the writer holding a WriteSection sees it.
  const AppConfig& current() const { return *config_; }

  // Writes `copy` as the "config" row through a connection lent for `use`
  // and, on success, makes it the cached document. Precondition: a
  // WriteSection is held.
  [[nodiscard]] Result<void> store_locked(AppConfig copy, Use use = Use::Any);
  // The credential step of `update_checked`, on its transaction's
  // connection. Precondition: a WriteSection.
  [[nodiscard]] Result<void> write_credential(db::Connection& connection,
                                              const CredentialChange& change) const;
  // Publishes `copy` as the cached document. Precondition: a WriteSection.
  void publish(AppConfig copy);

  const std::filesystem::path path_;
  const CredentialKey key_;
  std::mutex write_mutex_;          // serialises writers
  mutable std::shared_mutex lock_;  // guards the pointer config_
  std::atomic<bool> poisoned_{false};
  std::shared_ptr<const AppConfig> config_;
  // Opened keys, shared with every store of this database file; emptied by
  // each credential write and delete.
  const std::shared_ptr<SecretCache> secrets_;

  // The connection pool: idle connections opened while the database file
  // was `file`, and the one kept for row batches (at most one such
  // connection is kept, so its large cache is held once); `generation`
  // changes whenever the pool is emptied, so that a connection lent before
  // does not come back.
  struct Pool {
    struct FileState {
      std::uint64_t device = 0;
      std::uint64_t inode = 0;
      std::int64_t size = -1;
      std::int64_t modified_ns = 0;
      bool operator==(const FileState&) const = default;
    };
    std::mutex mutex;
    std::vector<db::Connection> idle;
    std::optional<db::Connection> row_batches;
    std::mutex row_batches_turn;  // held by whoever has the row batches' connection
    FileState file;
    std::uint64_t generation = 0;
    // Checkpoints of the store's own under way: the file's size and time
    // change under the pool's connections then, by no other program.
    std::size_t checkpoints = 0;
  };
  mutable Pool pool_;
  // The database file as it is now; none when missing or not a regular file.
  static std::optional<Pool::FileState> file_state(const std::filesystem::path& path);
  // Held open, never used, for the life of the store. While one connection
  // of the process keeps the write-ahead log's shared memory open, a new
  // connection finds the log's index valid; without it, the first
  // connection after all had closed would rebuild the index by reading the
  // whole log, under a lock that makes every other connection sleep in its
  // busy handler (1, 2, 5, 10 ms...): with a connection per operation, that
  // happened several times per gateway request.
  std::optional<db::Connection> keeper_;
  // Set by the commits of the row batches' connection.
  mutable std::atomic<std::int64_t> row_log_frames_{0};
};

template <typename Edit>
auto ConfigStore::update_through(Use use, Edit&& edit)
    -> Result<std::invoke_result_t<Edit&, AppConfig&>> {
  using Value = std::invoke_result_t<Edit&, AppConfig&>;
  WriteSection section(*this);
  AppConfig copy = current().clone();
  if constexpr (std::is_void_v<Value>) {
    edit(copy);
    return store_locked(std::move(copy), use);
  } else {
    Value value = edit(copy);
    VANTREL_TRY_VOID(store_locked(std::move(copy), use));
    return Result<Value>(std::in_place, std::move(value));
  }
}

}  // namespace vantrel::config
