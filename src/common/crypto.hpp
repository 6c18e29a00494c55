#pragma once
// Identifiers and digests from OpenSSL's secure sources.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::crypto {

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string uuid_v4();
// The same without hyphens (32 characters).
std::string uuid_v4_simple();
// Cryptographically secure random bytes; aborts when the system has no entropy.
void random_bytes(std::uint8_t* out, std::size_t n);

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string sha256_hex(std::string_view data);
std::string to_hex(const std::uint8_t* data, std::size_t n);

}  // namespace vantrel::crypto
