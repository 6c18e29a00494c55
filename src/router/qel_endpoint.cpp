#include "router/qel_endpoint.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace vantrel::router {

namespace {

constexpr std::string_view kInvalidEndpoint = "Invalid Qel endpoint";
constexpr std::string_view kRefusedEndpoint =
    "Qel endpoint must use HTTPS or loopback HTTP without embedded credentials";
constexpr std::string_view kDecisionsPath = "/api/alpha/decisions";

// What URL parsing removes before it reads: blanks and control characters
// at both ends, and tabs and line breaks anywhere.
std::string strip_for_parsing(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The parts of an endpoint as the outbound client itself reads them, so
// that the host judged here is the host the request is sent to. Hosts come
// normalised: IPv4 numbers in dotted decimal ("127.1" is "127.0.0.1"), IPv6
// compressed ("[::1]"), percent-escapes decoded.
struct Endpoint {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string path;
  bool credentials = false;  // a non-empty user name or password
};

std::optional<Endpoint> parse_endpoint(const std::string& text) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&url](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  Endpoint e;
  e.scheme = lower(part(CURLUPART_SCHEME).value_or(""));
  e.host = lower(part(CURLUPART_HOST).value_or(""));
  e.path = part(CURLUPART_PATH).value_or("");
  e.credentials =
      !part(CURLUPART_USER).value_or("").empty() || !part(CURLUPART_PASSWORD).value_or("").empty();
  if ((e.scheme == "http" || e.scheme == "https") && e.host.empty()) return std::nullopt;
  return e;
}

}  // namespace

Result<std::string> qel_request_url(std::string_view endpoint) {
  std::string text = strip_for_parsing(endpoint);
  const auto url = parse_endpoint(text);
  if (!url) return fail(std::string(kInvalidEndpoint));
  const bool loopback =
      url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  const bool allowed = url->scheme == "https" || (url->scheme == "http" && loopback);
  if (!allowed || url->credentials) return fail(std::string(kRefusedEndpoint));
  return text;
}

Result<void> validate_qel_policy(const config::RoutingPolicy& policy) {
  VANTREL_TRY(qel_request_url(policy.qel_endpoint));
  return {};
}

bool is_decisions_endpoint(std::string_view endpoint) {
  const auto url = parse_endpoint(strip_for_parsing(endpoint));
  if (!url) return false;
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return path == kDecisionsPath;
}

}  // namespace vantrel::router
