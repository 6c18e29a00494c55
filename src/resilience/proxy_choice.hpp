#pragma once
// How the outbound client picks a proxy for one request.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::resilience {

enum class ProxyMode { system, direct, custom };

// The standard proxy variables as found in the environment; an empty text
// means unset. On Linux these are the system's proxy settings.
struct ProxyEnvironment {
  std::string http;      // http_proxy, else HTTP_PROXY
  std::string https;     // https_proxy, else HTTPS_PROXY
  std::string all;       // all_proxy, else ALL_PROXY
  std::string no_proxy;  // no_proxy, else NO_PROXY
  bool operator==(const ProxyEnvironment&) const = default;
};

// Reads the variables now; lower case wins over upper case, and a variable
// set to the empty text counts as unset.
ProxyEnvironment read_proxy_environment();

struct ProxyConfig {
  ProxyMode mode = ProxyMode::system;
  std::string custom_url;        // mode custom: an HTTP(S) URL without credentials
  ProxyEnvironment environment;  // mode system
};

// The proxy and the exclusion list for one request URL. An empty `proxy`
// means a direct connection; both are handed to the client as they are, so
// that nothing else (in particular no variable the client would read on its
// own) decides.
struct ProxyRoute {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const ProxyRoute&) const = default;
};

ProxyRoute proxy_for(const ProxyConfig& config, std::string_view url);

// The user name and password embedded in a proxy URL, percent-decoded and
// as written, for the redaction of error texts; empty when it has none.
std::vector<std::string> proxy_secrets(const ProxyConfig& config);

}  // namespace vantrel::resilience
