// Connecting FastClaw: both rows written and backed up in one transaction.

#include <boost/json.hpp>
#include <chrono>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "config/store_db.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"
#include "fastclaw_adapter/rows.hpp"
#include "ownership/revert.hpp"

namespace vantrel::fastclaw_adapter {

namespace db = config::db;
namespace bj = boost::json;

namespace {

constexpr auto kBusyTimeout = std::chrono::seconds(5);

// One row per kind, so a provider and a setting backup at most. A NULL original_data means the
// configs row did not exist before the connection.
constexpr const char* kCreateBackup =
    "CREATE TABLE IF NOT EXISTS vantrel_config_backup (kind TEXT PRIMARY KEY, target_id TEXT NOT "
    "NULL, "
    "original_data TEXT, original_enabled INTEGER)";
// A row here marks its kind as connected and holds the exact data text last written to configs,
// which a reconnection needs to tell our edits from the user's.
constexpr const char* kCreateOwned =
    "CREATE TABLE IF NOT EXISTS vantrel_config_owned (kind TEXT PRIMARY KEY, port INTEGER NOT "
    "NULL, "
    "applied TEXT NOT NULL)";

struct ExistingRow {
  std::string id;
  std::string data;
  std::optional<std::int64_t> enabled;
};

// Three outcomes: a failure, an empty optional when there is no such global row, or the row. The
// column numbers follow the order of select_row: id, data, enabled.
Result<std::optional<ExistingRow>> read_row(db::Connection& connection,
                                            const detail::LayoutSql& sql, std::string_view kind,
                                            std::string_view name) {
  auto stmt = VANTREL_TRY(connection.prepare(sql.select_row));
  VANTREL_TRY_VOID(stmt.bind({kind, name}));
  if (!VANTREL_TRY(stmt.step())) return std::optional<ExistingRow>();
  auto id = stmt.text(0);
  auto data = stmt.text(1);
  // FastClaw declares neither as nullable; a row without them is not one
  // we can merge into.
  if (!id || !data) return fail(std::string(detail::kInvalidConfiguration));
  return std::optional<ExistingRow>(ExistingRow{std::move(*id), std::move(*data), stmt.integer(2)});
}

// An empty optional means the kind has not been connected, which sends connect_row down the
// first-backup path.
Result<std::optional<std::string>> owned_applied(db::Connection& connection,
                                                 std::string_view kind) {
  auto stmt =
      VANTREL_TRY(connection.prepare("SELECT applied FROM vantrel_config_owned WHERE kind = ?1"));
  VANTREL_TRY_VOID(stmt.bind({kind}));
  if (!VANTREL_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(stmt.text(0).value_or(""));
}

// A reconnection: the backup becomes the row as it would be without our
// earlier edits, with the user's edits since folded in.
Result<void> refresh_backup(db::Connection& connection, std::string_view kind,
                            const std::string& row_id, const std::string& applied_text,
                            const std::optional<ExistingRow>& existing) {
  // The backup row is expected to exist: connect_row writes it in the same transaction as the
  // owned row that leads here.
  auto select = VANTREL_TRY(
      connection.prepare("SELECT original_data FROM vantrel_config_backup WHERE kind = ?1"));
  VANTREL_TRY_VOID(select.bind({kind}));
  VANTREL_TRY_VOID(select.step_row());
  const std::optional<std::string> original_text = select.text(0);

  // An empty version stands for a row that does not exist, both for the backed-up state and for
  // the current one. This keeps a missing row distinct from one holding an empty object.
  ownership::Version prior;
  if (original_text) prior = VANTREL_TRY(detail::parse_data(*original_text));
  const bj::value applied = VANTREL_TRY(detail::parse_data(applied_text));
  ownership::Version current;
  if (existing) current = VANTREL_TRY(detail::parse_data(existing->data));

  const ownership::Version next =
      ownership::revert_model_configuration(prior, applied, current, {});
  std::optional<std::string> next_text;
  if (next) next_text = json::write(*next);
  // A current value of 1 says nothing about the user's wish, because connecting sets it to 1
  // itself. So with 1 recorded, a row now at 0 changes the backup to 0, while a row now at 1
  // leaves the recorded value alone. A missing row gives NULL.
  const std::optional<std::int64_t> enabled = existing ? existing->enabled : std::nullopt;
  // A row the user disabled since records its disabled state as the prior
  // state; a row still enabled keeps the recorded one.
  return connection.run(
      "UPDATE vantrel_config_backup SET target_id = ?1, original_data = ?2, original_enabled = "
      "CASE WHEN ?3 IS NULL THEN NULL WHEN ?3 <> 1 THEN ?3 ELSE original_enabled END WHERE kind = "
      "?4",
      {row_id, db::nullable(next_text), db::nullable(enabled), kind});
}

// Writes one configs row and its bookkeeping. The order matters: the current row is read and
// backed up before it is overwritten. It opens no transaction, so the caller must hold one for a
// failure halfway to leave no trace.
Result<void> connect_row(db::Connection& connection, const detail::LayoutSql& sql,
                         std::string_view kind, std::string_view name, const bj::object& desired,
                         std::uint16_t port) {
  const std::optional<ExistingRow> existing = VANTREL_TRY(read_row(connection, sql, kind, name));
  // A new row gets its id here, before the insert, so that the backup's target_id already names
  // the row created at the end.
  const std::string row_id = existing ? existing->id : crypto::uuid_v4();
  bj::object merged = existing ? VANTREL_TRY(detail::parse_object(existing->data)) : bj::object();
  // The merge is shallow: our keys replace whole values and other top-level keys survive.
  // {"model":"x","temperature":1} with our {"model":"vantrel/m"} becomes
  // {"model":"vantrel/m","temperature":1}.
  for (const auto& member : desired) merged[member.key()] = member.value();
  const std::string merged_text = json::write(bj::value(std::move(merged)));

  // This must be read before the owned row is replaced below, or the previously applied text would
  // be lost and the user's later edits could not be told apart.
  if (auto applied = VANTREL_TRY(owned_applied(connection, kind))) {
    VANTREL_TRY_VOID(refresh_backup(connection, kind, row_id, *applied, existing));
  } else {
    // The first backup of a kind stays until a restore.
    std::optional<std::string> original;
    if (existing) original = existing->data;
    VANTREL_TRY_VOID(
        connection.run("INSERT OR IGNORE INTO vantrel_config_backup (kind, target_id, "
                       "original_data, original_enabled) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       {kind, row_id, db::nullable(original),
                        db::nullable(existing ? existing->enabled : std::nullopt)}));
  }
  // The whole merged text is stored, the user's own keys included, because the next reconnection
  // compares it with the whole row.
  VANTREL_TRY_VOID(connection.run(
      "INSERT OR REPLACE INTO vantrel_config_owned (kind, port, applied) VALUES (?1, ?2, ?3)",
      {kind, std::int64_t{port}, merged_text}));

  if (existing) {
    // This also enables a row the user had disabled; the earlier state is kept in the backup.
    return connection.run(
        "UPDATE configs SET data = ?1, enabled = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
        {merged_text, row_id});
  }
  return connection.run(sql.insert_row, {row_id, kind, name, merged_text});
}

}  // namespace

Result<void> connect(const std::filesystem::path& database, std::uint16_t port,
                     std::string_view model_id, std::string_view protocol) {
  auto connection = VANTREL_TRY(db::Connection::open_existing(
      database, db::Access::ReadWrite,
      std::chrono::duration_cast<std::chrono::milliseconds>(kBusyTimeout)));
  // The layout is probed before the transaction begins, so an unsupported schema fails before any
  // table of ours is created.
  const Layout layout = VANTREL_TRY(scope(connection));
  const detail::LayoutSql& sql = detail::sql_for(layout);
  // Rolls everything back, our tables included, unless committed.
  auto transaction =
      VANTREL_TRY(db::Transaction::begin(connection, db::Transaction::Kind::Deferred));
  // Both tables must exist before the rows are connected, since connect_row queries the owned
  // table first. On later connections these statements change nothing.
  VANTREL_TRY_VOID(connection.exec_batch(kCreateBackup));
  VANTREL_TRY_VOID(connection.exec_batch(kCreateOwned));

  const bool messages = protocol == "messages";
  const bj::object provider{
      {"apiBase", fmt::format("http://127.0.0.1:{}{}", port, messages ? "" : "/v1")},
      {"apiKey", "vantrel-local-fastclaw"},
      {"apiType", messages ? "anthropic-messages" : "openai-completions"},
      {"models", bj::array()},
  };
  // The "vantrel/" prefix is what binding looks for and strips to get the model id back.
  const bj::object setting{{"model", fmt::format("vantrel/{}", model_id)}};
  // A failure in either call returns before the commit, so FastClaw is not left with a new
  // provider and an old default model, or the reverse.
  VANTREL_TRY_VOID(connect_row(connection, sql, "provider", "vantrel", provider, port));
  VANTREL_TRY_VOID(connect_row(connection, sql, "setting", "agents.defaults", setting, port));
  return transaction.commit();
}

}  // namespace vantrel::fastclaw_adapter
