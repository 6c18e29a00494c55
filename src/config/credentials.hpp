#pragma once
// Protection of stored keys at rest.
//
// A key is sealed with AES-256-GCM under a random 256-bit data key that lives
// in its own file beside the database (mode 0600), so the database file alone
// never reveals a key. The sealed text carries a version prefix; a stored
// value without it is a key in clear text, written before protection existed
// or by hand, and is read as it is.
//
// The credential account is deliberately not bound into the ciphertext: a
// renamed provider's sealed key moves to its new account unchanged and must
// stay readable there.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::config {

// The file, in the data directory, that holds the data key.
inline constexpr std::string_view kCredentialKeyFile = "credentials.key";
// The prefix of every sealed value: the scheme and its version.
inline constexpr std::string_view kSealedPrefix = "vantrel-aes256gcm-v1:";

class CredentialKey {
 public:
  // Reads the data key from `file`, or creates the file with a new random
  // key when it does not exist. The file's mode is set to 0600 either way.
  // A file that exists but holds no valid key is an error: replacing it would
  // make every sealed key unreadable for good.
  [[nodiscard]] static Result<CredentialKey> load_or_create(const std::filesystem::path& file);

  CredentialKey(const CredentialKey&) = default;
  CredentialKey& operator=(const CredentialKey&) = default;
  ~CredentialKey();

  // The sealed form of `secret`: the prefix, then hexadecimal nonce,
  // ciphertext and tag. Each call uses a fresh random nonce.
  [[nodiscard]] Result<std::string> seal(std::string_view secret) const;
  // The key held by a stored value: opened when sealed, as it is otherwise;
  // none when a sealed value does not open under this data key.
  std::optional<std::string> open(std::string_view stored) const;

  static bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

 private:
  using Bytes = std::array<std::uint8_t, 32>;
  explicit CredentialKey(const Bytes& key) : key_(key) {}
  Bytes key_{};
};

}  // namespace vantrel::config
