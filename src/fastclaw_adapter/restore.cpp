// Restoring FastClaw's rows from our backup, in one transaction.

#include <boost/json.hpp>
#include <vector>

#include "common/json.hpp"
#include "config/store_db.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"
#include "fastclaw_adapter/rows.hpp"
#include "ownership/revert.hpp"

namespace vantrel::fastclaw_adapter {

namespace db = config::db;
namespace bj = boost::json;

namespace {

// One saved row of `configs`, keyed by its id. Without `original_data` there is no earlier version
// to return to, so `restore_row` reverts towards nothing. `kind` links the row to its ownership
// record and picks the keys restored when that record is missing.
struct Backup {
  std::string target_id;
  std::optional<std::string> original_data;
  std::optional<std::int64_t> original_enabled;
  std::string kind;
};

Result<std::vector<Backup>> read_backups(db::Connection& connection) {
  auto stmt = VANTREL_TRY(connection.prepare(
      "SELECT target_id, original_data, original_enabled, kind FROM vantrel_config_backup"));
  std::vector<Backup> backups;
  while (VANTREL_TRY(stmt.step())) {
    backups.push_back(Backup{stmt.text(0).value_or(""), stmt.text(1), stmt.integer(2),
                             stmt.text(3).value_or("")});
  }
  if (backups.empty()) return fail("No Vantrel backup exists");
  return backups;
}

// The text we last wrote into the backup's row; none when there is no
// record, or when our ownership table cannot be read at all.
std::optional<std::string> owned_applied(db::Connection& connection, const std::string& target_id) {
  auto stmt = connection.prepare(
      "SELECT o.applied FROM vantrel_config_owned AS o JOIN vantrel_config_backup AS b ON o.kind = "
      "b.kind "
      "WHERE b.target_id = ?1");
  // Every failure here becomes "no record" rather than an error, which sends `restore_row` to its
  // key-by-key fallback instead of ending the restore.
  if (!stmt || !stmt->bind({target_id})) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->text(0);
}

constexpr std::string_view kManagedProvider[] = {"apiBase", "apiKey", "apiType", "models"};
constexpr std::string_view kManagedOther[] = {"model"};

struct RowText {
  std::string data;
  std::optional<std::int64_t> enabled;
};

// The Result carries database failures, the inner optional a row that is gone; a row whose `data`
// is NULL is refused as invalid rather than taken as gone.
Result<std::optional<RowText>> read_target(db::Connection& connection, const std::string& id) {
  auto stmt = VANTREL_TRY(connection.prepare("SELECT data, enabled FROM configs WHERE id = ?1"));
  VANTREL_TRY_VOID(stmt.bind({id}));
  if (!VANTREL_TRY(stmt.step())) return std::optional<RowText>();
  auto data = stmt.text(0);
  if (!data) return fail(std::string(detail::kInvalidConfiguration));
  return std::optional<RowText>(RowText{std::move(*data), stmt.integer(1)});
}

// Gathers three texts, then lets `revert_model_configuration` merge them: what stood before us,
// what we wrote, and what the row holds now. With an ownership record the first two are read
// directly; without one they are built from the current row, so that they differ at most in the
// managed keys.
Result<void> restore_row(db::Connection& connection, const Backup& backup) {
  std::optional<std::string> prior_text;
  std::string applied_text;
  if (auto applied = owned_applied(connection, backup.target_id)) {
    prior_text = backup.original_data;
    applied_text = std::move(*applied);
  } else {
    // Without a record of what we wrote, only the keys we manage go back.
    auto row = VANTREL_TRY(read_target(connection, backup.target_id));
    if (!row) {
      if (backup.original_data) {
        return connection.run(
            "UPDATE configs SET data = ?1, enabled = ?2 WHERE id = ?3",
            {*backup.original_data, db::nullable(backup.original_enabled), backup.target_id});
      }
      return connection.run("DELETE FROM configs WHERE id = ?1", {backup.target_id});
    }
    bj::object prior = backup.original_data
                           ? VANTREL_TRY(detail::parse_object(*backup.original_data))
                           : bj::object();
    bj::object current = VANTREL_TRY(detail::parse_object(row->data));
    // With backup {"model":"a"} and row {"model":"b","x":1} the prior becomes {"model":"a","x":1},
    // so `x` is kept. A managed key absent from the backup is erased.
    const auto restore_keys = [&](const auto& keys) {
      for (std::string_view key : keys) {
        if (const bj::value* before = prior.if_contains(key))
          current[key] = *before;
        else
          current.erase(key);
      }
    };
    if (backup.kind == "provider")
      restore_keys(kManagedProvider);
    else
      restore_keys(kManagedOther);
    // When erasing leaves no keys, the prior stays absent, the same state as a row that did not
    // exist before.
    if (!current.empty()) prior_text = json::write(bj::value(std::move(current)));
    applied_text = std::move(row->data);
  }

  // Read again because the fallback has moved the first copy's text into `applied_text`. A row
  // gone by now needs no revert and counts as success.
  auto row = VANTREL_TRY(read_target(connection, backup.target_id));
  if (!row) return {};
  ownership::Version prior;
  if (prior_text) prior = VANTREL_TRY(detail::parse_data(*prior_text));
  const bj::value applied = VANTREL_TRY(detail::parse_data(applied_text));
  const ownership::Version current = VANTREL_TRY(detail::parse_data(row->data));
  const ownership::Version result =
      ownership::revert_model_configuration(prior, applied, current, {});
  if (!result) return connection.run("DELETE FROM configs WHERE id = ?1", {backup.target_id});

  // The restored row must not depend on the gateway: when it would still
  // point at the port we wrote, the user must fix it first.
  if (auto restored = detail::api_base(*result);
      restored && restored->host == "127.0.0.1" && restored->port) {
    // Only a matching port refuses: if we wrote port 4000, a restored loopback URL on 4000 fails,
    // while one on 5000 passes as another local server.
    if (auto ours = detail::api_base(applied); ours && ours->port == restored->port) {
      return fail("FastClaw gateway endpoint could not be restored");
    }
  }
  // A row the user disabled stays disabled.
  const std::optional<std::int64_t> enabled =
      row->enabled == 1 ? std::optional<std::int64_t>(backup.original_enabled.value_or(1))
                        : row->enabled;
  return connection.run("UPDATE configs SET data = ?1, enabled = ?2 WHERE id = ?3",
                        {json::write(*result), db::nullable(enabled), backup.target_id});
}

}  // namespace

Result<void> restore(const std::filesystem::path& database) {
  auto connection = VANTREL_TRY(db::Connection::open_existing(database, db::Access::ReadWrite));
  auto transaction =
      VANTREL_TRY(db::Transaction::begin(connection, db::Transaction::Kind::Deferred));
  const std::vector<Backup> backups = VANTREL_TRY(read_backups(connection));
  // Any error returns before `commit`, so a row that cannot be restored also holds back the ones
  // before it.
  for (const Backup& backup : backups) {
    VANTREL_TRY_VOID(restore_row(connection, backup));
  }
  (void)connection.run("DELETE FROM vantrel_config_owned");
  // Unlike the delete before it, this one must succeed: backups left behind would be applied again
  // by the next restore.
  VANTREL_TRY_VOID(connection.run("DELETE FROM vantrel_config_backup"));
  return transaction.commit();
}

}  // namespace vantrel::fastclaw_adapter
