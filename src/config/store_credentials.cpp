// Credential rows of the configuration store. Keys are sealed before they
// reach the database and opened when read; no key ever enters an error.

#include "config/store.hpp"

namespace vantrel::config {

namespace {}  // namespace

// Renews the key cache when a credential statement is over.
struct ConfigStore::RenewSecrets {
  const ConfigStore& store;
  ~RenewSecrets() { store.renew_secrets(); }
};

void ConfigStore::renew_secrets() const {
  for (const std::string& account : secrets_->forget()) read_secret(account);
}

std::optional<std::optional<std::string>> ConfigStore::read_stored_secret(
    std::string_view account) const {
  using Key = std::optional<std::string>;
  auto connection = borrow();
  if (!connection) return std::nullopt;
  auto stmt = (*connection)->prepare_kept("SELECT value FROM credentials WHERE account = ?1");
  if (!stmt || !stmt->bind({account})) return std::nullopt;
  auto row = stmt->step();
  if (!row) return std::nullopt;
  if (!*row) return Key();
  auto stored = stmt->text(0);
  if (!stored) return std::nullopt;
  auto key = key_.open(*stored);
  // A value that does not open is kept out of the cache: it reads as no key
  // each time, as it did before.
  if (!key) return std::nullopt;
  if (key->empty()) return Key();
  return Key(std::move(*key));
}

std::optional<std::string> ConfigStore::read_secret(std::string_view account) const {
  SecretCache::Lookup lookup = secrets_->find(account);
  if (lookup.cached) return std::move(*lookup.cached);
  auto stored = read_stored_secret(account);
  if (!stored) return std::nullopt;
  secrets_->remember(account, *stored, lookup.ticket);
  return std::move(*stored);
}

Result<void> ConfigStore::write_secret(std::string_view account, std::string_view value) const {
  auto connection = VANTREL_TRY(borrow());
  auto sealed = key_.seal(value);
  if (!sealed) return fail(std::move(sealed.error()).context(std::string(kSaveCredentialFailed)));
  // Renewed whether or not the write lands: the table decides what is read next.
  const RenewSecrets renew{*this};
  return with_context(connection->run("INSERT INTO credentials (account, value) VALUES (?1, ?2) "
                                      "ON CONFLICT(account) DO UPDATE SET value = excluded.value",
                                      {account, *sealed}),
                      std::string(kSaveCredentialFailed));
}

Result<void> ConfigStore::delete_secret(std::string_view account) const {
  auto connection = VANTREL_TRY(borrow());
  const RenewSecrets renew{*this};
  return with_context(connection->run("DELETE FROM credentials WHERE account = ?1", {account}),
                      std::string(kDeleteCredentialFailed));
}

}  // namespace vantrel::config
