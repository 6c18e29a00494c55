/*
 * Checks the gateway settings and builds the outbound client from them. `client` runs `validate`
 * first and relies on it: an accepted custom proxy address is parsed again without a check of the
 * result. Of the numbers, only the connect timeout goes into the client options here; the others
 * are just checked.
 */
#include "resilience/settings.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "resilience/client.hpp"

namespace vantrel::resilience {
namespace {

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

Result<void> validate_custom_proxy(const std::string& text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail(parsed.error().message());
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  // An empty user with an empty password ("http://:@host") carries nothing,
  // so it is accepted like a URL without user information.
  bool http = url.scheme() == "http" || url.scheme() == "https";
  if (!http || !url.has_authority() || url.encoded_host().empty() || !url.encoded_user().empty() ||
      !url.encoded_password().empty()) {
    return fail("Proxy must be an HTTP(S) URL without embedded credentials");
  }
  return {};
}

}  // namespace

Result<void> validate(const Settings& s) {
  if (!in_range(s.connect_timeout_seconds, 1, 120) ||
      !in_range(s.response_timeout_seconds, 1, 600) || !in_range(s.stream_idle_seconds, 1, 1800)) {
    return fail("Timeout settings are out of range");
  }
  if (!in_range(s.max_attempts, 1, 16) || !in_range(s.failure_threshold, 1, 20) ||
      !in_range(s.cooldown_seconds, 1, 3600)) {
    return fail("Retry or circuit settings are out of range");
  }
  if (s.proxy_mode != "system" && s.proxy_mode != "direct" && s.proxy_mode != "custom") {
    return fail("Invalid proxy mode");
  }
  // `proxy_url` is looked at in this mode alone, so a malformed leftover address is not reported
  // under "system" or "direct".
  if (s.proxy_mode == "custom") return validate_custom_proxy(s.proxy_url);
  return {};
}

Result<Client> client(const Settings& s) {
  VANTREL_TRY_VOID(validate(s));
  ClientOptions options;
  options.connect_timeout = std::chrono::seconds(s.connect_timeout_seconds);
  if (s.proxy_mode == "direct") {
    options.proxy.mode = ProxyMode::direct;
  } else if (s.proxy_mode == "custom") {
    options.proxy.mode = ProxyMode::custom;
    // `validate` normalized only its own copy, so the text is parsed and its scheme lower-cased
    // once more.
    boost::urls::url url(*boost::urls::parse_absolute_uri(s.proxy_url));
    url.normalize_scheme();
    options.proxy.custom_url = std::string(url.buffer());
  } else {
    options.proxy.mode = ProxyMode::system;
    // Read anew on each call, and only in this mode.
    options.proxy.environment = read_proxy_environment();
  }
  return Client::create(std::move(options));
}

}  // namespace vantrel::resilience
