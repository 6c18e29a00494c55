// Request-log rows of the configuration store: one row per gateway request,
// keyed by its id, ordered by its created_at text. The rows are compared as
// text, which orders them in time because every created_at and every bound
// is written in the one stored RFC 3339 UTC form.

#include <chrono>

#include "common/record.hpp"
#include "common/time.hpp"
#include "config/store.hpp"

namespace vantrel::config {

namespace {

constexpr std::int64_t kRecentCostLimit = 500;
constexpr std::chrono::seconds kRecentCostWindow{86'400};
constexpr const char* kInsertRequestLog =
    "INSERT OR REPLACE INTO request_logs (id, created_at, data) VALUES (?1, ?2, ?3)";

// Reads every row of a query whose first column is a log's JSON text; the
// first row that does not read fails the whole query.
Result<std::vector<RequestLog>> read_logs(db::Statement& stmt) {
  std::vector<RequestLog> logs;
  while (VANTREL_TRY(stmt.step())) {
    auto text = stmt.text(0);
    if (!text) return fail("request log row without data");
    logs.push_back(VANTREL_TRY(json::from_text<RequestLog>(*text)));
  }
  return logs;
}

}  // namespace

Result<void> ConfigStore::save_request_log(const RequestLog& log) const {
  const std::string data = json::to_json(log);
  auto connection = VANTREL_TRY(borrow());
  return connection->run(kInsertRequestLog, {log.id, log.created_at, data});
}

Result<void> ConfigStore::save_request_logs(const std::vector<RequestLog>& logs) const {
  std::vector<StoredLog> stored;
  stored.reserve(logs.size());
  for (const RequestLog& log : logs) stored.push_back(stored_form(log));
  return save_request_logs(std::span<const StoredLog>(stored));
}

Result<void> ConfigStore::save_request_logs(std::span<const StoredLog> logs) const {
  if (logs.empty()) return {};
  auto connection = VANTREL_TRY(borrow(Use::RowBatches));
  auto tx = VANTREL_TRY(db::Transaction::begin(*connection, db::Transaction::Kind::Immediate));
  // Declared after the transaction: it is reset before a failed
  // transaction rolls back.
  auto stmt = VANTREL_TRY(connection->prepare_kept(kInsertRequestLog));
  for (const StoredLog& log : logs) {
    VANTREL_TRY_VOID(stmt.bind({log.id, log.created_at, log.data}));
    VANTREL_TRY_VOID(stmt.step());
    VANTREL_TRY_VOID(stmt.reset());
  }
  return tx.commit();
}

Result<std::optional<RequestLog>> ConfigStore::request_log(std::string_view id) const {
  auto connection = VANTREL_TRY(borrow());
  auto stmt = VANTREL_TRY(connection->prepare("SELECT data FROM request_logs WHERE id = ?1"));
  VANTREL_TRY_VOID(stmt.bind({id}));
  auto logs = VANTREL_TRY(read_logs(stmt));
  if (logs.empty()) return std::optional<RequestLog>{};
  return std::optional<RequestLog>(std::move(logs.front()));
}

Result<std::vector<RequestLog>> ConfigStore::request_logs(std::string_view since) const {
  auto connection = VANTREL_TRY(borrow());
  auto stmt = VANTREL_TRY(connection->prepare(kRequestLogsQuery));
  VANTREL_TRY_VOID(stmt.bind({since}));
  return read_logs(stmt);
}

Result<std::vector<std::string>> ConfigStore::request_log_texts(std::string_view since) const {
  auto connection = VANTREL_TRY(borrow());
  auto stmt = VANTREL_TRY(connection->prepare(kRequestLogsQuery));
  VANTREL_TRY_VOID(stmt.bind({since}));
  std::vector<std::string> texts;
  while (VANTREL_TRY(stmt.step())) {
    auto text = stmt.text(0);
    if (!text) return fail("request log row without data");
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<std::vector<RequestLog>> ConfigStore::recent_cost_logs() const {
  const std::string since = time::format_rfc3339(time::now() - kRecentCostWindow);
  auto connection = VANTREL_TRY(borrow());
  auto stmt = VANTREL_TRY(connection->prepare(
      "SELECT data FROM request_logs WHERE created_at >= ?1 ORDER BY created_at DESC LIMIT ?2"));
  VANTREL_TRY_VOID(stmt.bind({since, kRecentCostLimit}));
  return read_logs(stmt);
}

}  // namespace vantrel::config
