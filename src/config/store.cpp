#include "config/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/record.hpp"

namespace vantrel::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS credentials (account TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS request_logs ("
    "id TEXT PRIMARY KEY, created_at TEXT NOT NULL, data TEXT NOT NULL);"
    // The listing's order (created_at DESC, id DESC) read straight from the
    // index, with no sort; it replaces the earlier index on created_at alone.
    "CREATE INDEX IF NOT EXISTS request_logs_created_id ON request_logs(created_at, id);"
    "DROP INDEX IF EXISTS request_logs_created;";

constexpr std::string_view kUpsertConfig =
    "INSERT INTO app_meta (key, value) VALUES ('config', ?1) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kUpdateConfig = "UPDATE app_meta SET value = ?1 WHERE key = 'config'";

Result<void> set_mode(const fs::path& path, fs::perms mode) {
  std::error_code ec;
  fs::permissions(path, mode, fs::perm_options::replace, ec);
  if (ec) return fail(ec.message());
  return {};
}

// The stored document, or a fresh one made by `fresh` and inserted when the
// database holds none. Runs inside the open transaction.
Result<AppConfig> load_with(db::Connection& connection, AppConfig (*fresh)()) {
  auto stmt = VANTREL_TRY(connection.prepare("SELECT value FROM app_meta WHERE key = ?1"));
  VANTREL_TRY_VOID(stmt.bind({std::string_view("config")}));
  if (VANTREL_TRY(stmt.step())) {
    const std::string text = stmt.text(0).value_or("");
    return with_context(parse_app_config(text), "parse Vantrel database configuration");
  }
  AppConfig config = fresh();
  VANTREL_TRY_VOID(connection.run(kUpsertConfig, {serialize(config)}));
  return config;
}

// Start-up migrations, in order; each writes the document only when it
// changes something.
Result<void> migrate(db::Connection& connection, AppConfig& config) {
  if (config.performance_settings.version == 0) {
    config.performance_settings =
        PerformanceSettings{.version = 1, .enabled = true, .interval_minutes = 30};
    VANTREL_TRY_VOID(connection.run(kUpdateConfig, {serialize(config)}));
  }
  const bool tools_missing =
      std::ranges::any_of(config.models, [](const Model& m) { return !m.supports_tools; });
  if (tools_missing) {
    for (Model& m : config.models) m.supports_tools = true;
    VANTREL_TRY_VOID(connection.run(kUpdateConfig, {serialize(config)}));
  }
  // Route events of earlier runs become request-log rows once; the events
  // stay in the document.
  for (const RouteEvent& event : config.events) {
    RequestLog log;
    log.id = event.id;
    log.created_at = event.created_at;
    log.agent = "Unknown agent";
    log.endpoint = event.endpoint;
    log.provider_name = event.provider_name;
    log.model_name = event.model_name;
    log.reason = event.reason;
    log.source = event.source;
    log.status = event.success ? "success" : "error";
    VANTREL_TRY_VOID(connection.run(
        "INSERT OR IGNORE INTO request_logs (id, created_at, data) VALUES (?1, ?2, ?3)",
        {log.id, log.created_at, json::to_json(log)}));
  }
  return {};
}

// Seals every key still stored in clear text, so that no secret stays
// readable in the database file. Empty values hold nothing to protect.
Result<void> seal_clear_credentials(db::Connection& connection, const CredentialKey& key) {
  std::vector<std::pair<std::string, std::string>> clear;
  {
    auto stmt = VANTREL_TRY(connection.prepare("SELECT account, value FROM credentials"));
    while (VANTREL_TRY(stmt.step())) {
      std::string value = stmt.text(1).value_or("");
      if (!value.empty() && !CredentialKey::is_sealed(value)) {
        clear.emplace_back(stmt.text(0).value_or(""), std::move(value));
      }
    }
  }
  if (clear.empty()) return {};
  // The clear bytes must not survive in freed space of the file either,
  // whatever the library's build default.
  VANTREL_TRY_VOID(connection.exec_batch("PRAGMA secure_delete = ON"));
  for (const auto& [account, value] : clear) {
    const std::string sealed = VANTREL_TRY(key.seal(value));
    VANTREL_TRY_VOID(
        connection.run("UPDATE credentials SET value = ?2 WHERE account = ?1", {account, sealed}));
  }
  return {};
}

// `result`, with `message` as its answer when it failed and the caller
// named one.
template <typename T>
Result<T> answering(std::string_view message, Result<T> result) {
  if (!result && !message.empty()) result.error().context(std::string(message));
  return result;
}

}  // namespace

std::string provider_account(std::string_view provider_id) {
  return fmt::format("provider:{}", provider_id);
}

Result<std::shared_ptr<ConfigStore>> ConfigStore::open(fs::path path) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()).context("create Vantrel data directory"));
    VANTREL_TRY_VOID(set_mode(dir, fs::perms::owner_all));
  }
  CredentialKey key = VANTREL_TRY(with_context(
      CredentialKey::load_or_create(dir / kCredentialKeyFile), "load Vantrel credential key"));

  // Create the file 0600 before SQLite does, so that the write-ahead log and
  // shared-memory files it makes beside it inherit that mode from the start.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  auto connection = VANTREL_TRY(with_context(db::Connection::open(path), "open Vantrel database"));
  VANTREL_TRY_VOID(set_mode(path, fs::perms::owner_read | fs::perms::owner_write));
  VANTREL_TRY_VOID(connection.exec_batch(kSchema));

  auto tx = VANTREL_TRY(db::Transaction::begin(connection, db::Transaction::Kind::Immediate));
  AppConfig config = VANTREL_TRY(load_with(connection, &AppConfig::make_default));
  VANTREL_TRY_VOID(migrate(connection, config));
  VANTREL_TRY_VOID(seal_clear_credentials(connection, key));
  VANTREL_TRY_VOID(tx.commit());
  // Move everything into the database file now, so that keys sealed above
  // replace their clear pages there and not only in the log.
  (void)connection.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");

  std::shared_ptr<ConfigStore> store(
      new ConfigStore(std::move(path), std::move(key), std::move(config)));
  store->keeper_ = std::move(connection);
  return store;
}

Result<db::Connection> ConfigStore::connect() const {
  return with_context(db::Connection::open(path_), "open Vantrel database");
}

namespace {

constexpr std::size_t kMaxIdleConnections = 8;
// Rows committed while a checkpoint copies the log are copied by a next
// round, which is short: a few rounds catch up with the writer.
constexpr int kCheckpointRounds = 4;

}  // namespace

std::optional<ConfigStore::Pool::FileState> ConfigStore::file_state(
    const std::filesystem::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  return ConfigStore::Pool::FileState{
      static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
      static_cast<std::int64_t>(file.st_size),
      static_cast<std::int64_t>(file.st_mtim.tv_sec) * 1'000'000'000 + file.st_mtim.tv_nsec};
}

Result<ConfigStore::Lent> ConfigStore::borrow(Use use) const {
  std::unique_lock<std::mutex> batches;
  if (use == Use::RowBatches) batches = std::unique_lock(pool_.row_batches_turn);
  const auto now = file_state(path_);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(pool_.mutex);
    const bool own_checkpoint = now && pool_.checkpoints > 0 && now->device == pool_.file.device &&
                                now->inode == pool_.file.inode;
    if (!now || (*now != pool_.file && !own_checkpoint)) {
      // Replaced, removed, changed in place or never seen: connections
      // opened before must not go on working on what they knew of it. (The
      // store's own writes are taken into account when their connection
      // comes back, so that its checkpoints do not empty the pool.)
      pool_.idle.clear();
      pool_.row_batches.reset();
      ++pool_.generation;
      pool_.file = now.value_or(Pool::FileState{});
    }
    generation = pool_.generation;
    if (use == Use::RowBatches && pool_.row_batches) {
      db::Connection connection = std::move(*pool_.row_batches);
      pool_.row_batches.reset();
      return Lent(*this, std::move(connection), generation, use, std::move(batches));
    }
    if (use == Use::Any && !pool_.idle.empty()) {
      db::Connection connection = std::move(pool_.idle.back());
      pool_.idle.pop_back();
      return Lent(*this, std::move(connection), generation, use);
    }
  }
  auto connection = VANTREL_TRY(connect());
  if (use == Use::RowBatches) {
    // Its commits report the log's length instead of checkpointing it.
    connection.count_log_frames(row_log_frames_);
    // The gateway's writer inserts a batch every few milliseconds under
    // load, each row touching a leaf of the id index at random: a page cache
    // that holds the indexes spares reading those pages again from the log
    // and the file. Only the connection kept for row batches grows to this
    // size.
    VANTREL_TRY_VOID(connection.exec_batch("PRAGMA cache_size = -16384"));  // KiB
  }
  return Lent(*this, std::move(connection), generation, use, std::move(batches));
}

ConfigStore::Lent::Lent(const ConfigStore& store, db::Connection connection,
                        std::uint64_t generation, Use use, std::unique_lock<std::mutex> batches)
    : batches_(std::move(batches)),
      store_(&store),
      connection_(std::move(connection)),
      generation_(generation),
      changes_(connection_->handle() ? sqlite3_total_changes64(connection_->handle()) : 0),
      use_(use) {}

ConfigStore::Lent::~Lent() {
  if (!connection_ || !connection_->handle()) return;
  // A connection left inside a transaction is closed, which rolls it back.
  if (sqlite3_get_autocommit(connection_->handle()) == 0) return;
  // This connection wrote (and may have checkpointed into the file): the
  // file's size and time are now ours. A file replaced meanwhile keeps its
  // new identity unknown to the pool, which then starts afresh.
  std::optional<Pool::FileState> written;
  if (sqlite3_total_changes64(connection_->handle()) != changes_)
    written = file_state(store_->path_);
  std::lock_guard lock(store_->pool_.mutex);
  if (generation_ != store_->pool_.generation) return;
  Pool::FileState& known = store_->pool_.file;
  if (written && written->device == known.device && written->inode == known.inode) known = *written;
  if (use_ == Use::RowBatches) {
    store_->pool_.row_batches = std::move(*connection_);
    return;
  }
  if (store_->pool_.idle.size() >= kMaxIdleConnections) return;
  store_->pool_.idle.push_back(std::move(*connection_));
}

Result<void> ConfigStore::checkpoint_log() const {
  {
    std::lock_guard lock(pool_.mutex);
    ++pool_.checkpoints;
  }
  Result<void> result;
  {
    auto lent = borrow();
    if (!lent) {
      result = fail(std::move(lent.error()));
    } else {
      for (int round = 0; round < kCheckpointRounds; ++round) {
        auto done = (*lent)->checkpoint_passive();
        if (!done) {
          result = fail(std::move(done.error()));
          break;
        }
        if (done->copied >= done->log) break;
      }
    }
  }
  // The file as this checkpoint left it is the store's own.
  const auto now = file_state(path_);
  std::lock_guard lock(pool_.mutex);
  --pool_.checkpoints;
  if (now && now->device == pool_.file.device && now->inode == pool_.file.inode) pool_.file = *now;
  return result;
}

void ConfigStore::release_memory() const {
  std::lock_guard lock(pool_.mutex);
  for (db::Connection& connection : pool_.idle) connection.release_memory();
  if (pool_.row_batches) pool_.row_batches->release_memory();
}

AppConfig ConfigStore::read() const {
  return snapshot()->clone();
}

std::shared_ptr<const AppConfig> ConfigStore::snapshot() const {
  std::shared_lock lock(lock_);
  if (poisoned_) throw LockPoisoned();
  return config_;
}

ConfigStore::WriteSection::WriteSection(ConfigStore& store)
    : store_(store), lock_(store.write_mutex_), exceptions_(std::uncaught_exceptions()) {
  if (store_.poisoned_) throw LockPoisoned();
}

ConfigStore::WriteSection::~WriteSection() {
  if (std::uncaught_exceptions() > exceptions_) store_.poisoned_ = true;
}

void ConfigStore::publish(AppConfig copy) {
  auto next = std::make_shared<const AppConfig>(std::move(copy));
  std::unique_lock lock(lock_);
  config_.swap(next);
  lock.unlock();
  // The previous document is released here, outside the readers' lock.
}

Result<void> ConfigStore::store_locked(AppConfig copy, Use use) {
  // Serialised before the connection is taken: the row batches that share
  // it need not wait for that.
  const std::string text = serialize(copy);
  auto connection = VANTREL_TRY(borrow(use));
  auto written = connection->run(kUpsertConfig, {text});
  if (!written) return fail(std::move(written.error()).context(std::string(kSaveConfigFailed)));
  publish(std::move(copy));
  return {};
}

Result<void> ConfigStore::update_checked(const std::function<Result<void>(AppConfig&)>& edit,
                                         std::optional<CredentialChange> change,
                                         WriteMessages messages) {
  WriteSection section(*this);
  AppConfig copy = current().clone();
  VANTREL_TRY_VOID(edit(copy));

  auto lent = VANTREL_TRY(borrow());
  db::Connection& connection = *lent;
  auto tx = VANTREL_TRY(answering(
      messages.document, db::Transaction::begin(connection, db::Transaction::Kind::Deferred)));
  if (change)
    VANTREL_TRY_VOID(answering(messages.credential, write_credential(connection, *change)));
  VANTREL_TRY_VOID(answering(messages.document, connection.run(kUpsertConfig, {serialize(copy)})));
  auto committed = answering(messages.document, tx.commit());
  // Keys moved or written in the transaction are read afresh, and so are
  // they when its outcome is unknown.
  if (change) renew_secrets();
  VANTREL_TRY_VOID(std::move(committed));
  publish(std::move(copy));
  return {};
}

Result<void> ConfigStore::write_credential(db::Connection& connection,
                                           const CredentialChange& change) const {
  if (change.erase)
    return connection.run("DELETE FROM credentials WHERE account = ?1", {change.to_account});
  if (change.from_account != change.to_account) {
    VANTREL_TRY_VOID(
        connection.run("INSERT OR REPLACE INTO credentials (account, value) "
                       "SELECT ?2, value FROM credentials WHERE account = ?1",
                       {change.from_account, change.to_account}));
    VANTREL_TRY_VOID(
        connection.run("DELETE FROM credentials WHERE account = ?1", {change.from_account}));
  }
  if (!change.new_value) return {};
  const std::string sealed = VANTREL_TRY(key_.seal(*change.new_value));
  return connection.run(
      "INSERT INTO credentials (account, value) VALUES (?1, ?2) "
      "ON CONFLICT(account) DO UPDATE SET value = excluded.value",
      {change.to_account, sealed});
}

Result<void> ConfigStore::add_event(RouteEvent event) {
  WriteSection section(*this);
  AppConfig copy = current().clone();
  copy.events.insert(copy.events.begin(), std::move(event));
  if (copy.events.size() > kMaxEvents) copy.events.resize(kMaxEvents);
  return store_locked(std::move(copy));
}

}  // namespace vantrel::config
