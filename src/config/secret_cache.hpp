#pragma once
// Provider keys kept opened in memory, so that the gateway's requests read
// no database row and open no sealed value: the store's `read_secret` looks
// here first and reads the credentials table only on a miss.
//
// One cache per database file, shared by every store opened on that path in
// the process, so that a key written through one store is never served
// stale through another. It is emptied by every credential write or delete
// (made through any store of the process), and whenever the database file
// is no longer the one it was filled from (replaced, removed). The file's
// identity is looked at once per `kFileCheck` at most, not per look-up: a
// file replaced behind the process's back is noticed within that time. Keys
// leave memory zeroed.
//
// Threads: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::config {

class SecretCache {
 public:
  // The cache of the database at `path` (made absolute).
  static std::shared_ptr<SecretCache> of(const std::filesystem::path& path);

  // Where a look-up stands: the key (none when no key is stored) when
  // cached, else a ticket to `remember` what the table then says.
  struct Lookup {
    std::optional<std::optional<std::string>> cached;
    std::uint64_t ticket = 0;
  };
  // How long a look of the database file's identity holds.
  static constexpr std::chrono::milliseconds kFileCheck{100};

  // Looks `account` up; the database file's identity is looked at again
  // when the last look is older than `kFileCheck`.
  Lookup find(std::string_view account);
  // Keeps `key` for `account` unless the cache was emptied since `ticket`.
  void remember(std::string_view account, std::optional<std::string> key, std::uint64_t ticket);
  // Forgets every key (a credential changed); returns the accounts that
  // were cached, for the writer to read afresh.
  std::vector<std::string> forget();

  SecretCache() = default;
  SecretCache(const SecretCache&) = delete;
  SecretCache& operator=(const SecretCache&) = delete;
  ~SecretCache();

 private:
  struct State;
  std::unique_ptr<State> state_;
  State& state();
};

}  // namespace vantrel::config
