#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrel::crypto {
namespace {

// Forks so far; a child must not hand out the random bytes its parent
// buffered before the fork.
std::atomic<unsigned> forks{0};

// Identifiers are made per request: one call into OpenSSL's generator (its
// locks and fork check included) per 32 of them rather than per identifier.
// Only identifiers draw from this buffer, never keys.
void identifier_bytes(std::uint8_t* out, std::size_t n) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  struct Buffer {
    std::uint8_t bytes[512];
    std::size_t used = sizeof bytes;
    unsigned forks = 0;
  };
  thread_local Buffer buffer;
  const unsigned now = forks.load(std::memory_order_relaxed);
  if (buffer.forks != now || buffer.used + n > sizeof buffer.bytes) {
    random_bytes(buffer.bytes, sizeof buffer.bytes);
    buffer.used = 0;
    buffer.forks = now;
  }
  std::memcpy(out, buffer.bytes + buffer.used, n);
  // Bytes handed out are not kept.
  std::memset(buffer.bytes + buffer.used, 0, n);
  buffer.used += n;
}

}  // namespace

void random_bytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    // Without a secure source no identifier or key can be trusted.
    std::fputs("vantrel: the system's secure random source failed\n", stderr);
    std::abort();
  }
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t k = 0; k < n; ++k) {
    out[2 * k] = kHex[data[k] >> 4];
    out[2 * k + 1] = kHex[data[k] & 0xF];
  }
  return out;
}

std::string uuid_v4_simple() {
  std::uint8_t b[16];
  identifier_bytes(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(b, sizeof b);
}

std::string uuid_v4() {
  const std::string h = uuid_v4_simple();
  std::string out;
  out.reserve(36);
  out.append(h, 0, 8).append(1, '-').append(h, 8, 4).append(1, '-').append(h, 12, 4).append(1, '-');
  out.append(h, 16, 4).append(1, '-').append(h, 20, 12);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return to_hex(d.data(), d.size());
}

}  // namespace vantrel::crypto
