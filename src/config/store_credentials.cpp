// Credential rows of the configuration store. Keys are sealed before they
// reach the database and opened when read; no key ever enters an error.

#include "config/store.hpp"

namespace vantrel::config {

std::optional<std::string> ConfigStore::read_secret(std::string_view account) const {
  auto connection = borrow();
  if (!connection) return std::nullopt;
  auto stmt = (*connection)->prepare_kept("SELECT value FROM credentials WHERE account = ?1");
  if (!stmt || !stmt->bind({account})) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto stored = stmt->text(0);
  if (!stored) return std::nullopt;
  auto key = key_.open(*stored);
  if (!key || key->empty()) return std::nullopt;
  return key;
}

Result<void> ConfigStore::write_secret(std::string_view account, std::string_view value) const {
  auto connection = VANTREL_TRY(borrow());
  auto sealed = key_.seal(value);
  if (!sealed) return fail(std::move(sealed.error()).context("save local credential"));
  return with_context(
      connection->run("INSERT INTO credentials (account, value) VALUES (?1, ?2) "
                     "ON CONFLICT(account) DO UPDATE SET value = excluded.value",
                     {account, *sealed}),
      "save local credential");
}

Result<void> ConfigStore::delete_secret(std::string_view account) const {
  auto connection = VANTREL_TRY(borrow());
  return with_context(connection->run("DELETE FROM credentials WHERE account = ?1", {account}),
                      "delete local credential");
}

}  // namespace vantrel::config
