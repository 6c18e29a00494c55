/*
 * Creates the launch token and tests the Host, Origin and Authorization values of a request. The
 * origin test strips the scheme and reuses the host test, so both accept the same names.
 */
#include "shell/ui_access.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

#include "common/crypto.hpp"
#include "common/http_token.hpp"

namespace vantrel::shell {

namespace {

using vantrel::http::iequals;

}  // namespace

std::string new_token() {
  std::array<std::uint8_t, 32> bytes{};
  crypto::random_bytes(bytes.data(), bytes.size());
  return crypto::to_hex(bytes.data(), bytes.size());
}

bool is_own_host(std::string_view host, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  // The port is required: for port 8123, "localhost:8123" leaves the name "localhost", while a
  // bare "localhost" is refused.
  if (!host.ends_with(suffix)) return false;
  std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool is_own_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  return is_own_host(origin.substr(kScheme.size()), port);
}

bool has_token(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return false;
  std::string_view given = authorization.substr(kBearer.size());
  // The length is not secret (always 64); the digits are.
  if (given.size() != token.size() || token.empty()) return false;
  // Equal lengths were established above, so the comparison stays inside both buffers.
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace vantrel::shell
