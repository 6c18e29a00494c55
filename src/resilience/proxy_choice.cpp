/*
 * Chooses the proxy for a request URL and collects the credentials that error texts must not show.
 * The environment is read once into a plain value that the caller stores in the config; the later
 * functions work from that config alone. Route choice and secret collection branch on the same
 * mode, so a new mode needs handling in both.
 */
#include "resilience/proxy_choice.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>

namespace vantrel::resilience {
namespace {

std::string first_set(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  // Room for the scheme plus "://" keeps the indexing below in range; "https" needs 8 characters.
  if (url.size() < scheme.size() + 3) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

void add_userinfo(std::vector<std::string>& out, std::string_view proxy) {
  if (proxy.empty()) return;
  // A proxy variable may omit its scheme ("user:pw@host:3128"); the parse
  // then needs one to find the user information.
  std::string text(proxy);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return;
  // An error text may carry either spelling, so "p%40ss" yields both "p%40ss" and "p@ss".
  for (auto part : {std::string(parsed->encoded_user()), parsed->user(),
                    std::string(parsed->encoded_password()), parsed->password()}) {
    if (!part.empty()) out.push_back(std::move(part));
  }
}

}  // namespace

ProxyEnvironment read_proxy_environment() {
  return ProxyEnvironment{
      .http = first_set("http_proxy", "HTTP_PROXY"),
      .https = first_set("https_proxy", "HTTPS_PROXY"),
      .all = first_set("all_proxy", "ALL_PROXY"),
      .no_proxy = first_set("no_proxy", "NO_PROXY"),
  };
}

ProxyRoute proxy_for(const ProxyConfig& config, std::string_view url) {
  switch (config.mode) {
    case ProxyMode::direct:
      return {};
    case ProxyMode::custom:
      // Loopback targets bypass a custom proxy, which also lets wire_request keep them native.
      return {config.custom_url, "localhost,127.0.0.1,::1"};
    case ProxyMode::system:
      break;
  }
  const auto& env = config.environment;
  std::string proxy;
  if (starts_with_scheme(url, "https")) {
    proxy = env.https;
  } else if (starts_with_scheme(url, "http")) {
    proxy = env.http;
  }
  // Also reached for other schemes; if this is empty too, the route is direct.
  if (proxy.empty()) proxy = env.all;
  return {std::move(proxy), env.no_proxy};
}

std::vector<std::string> proxy_secrets(const ProxyConfig& config) {
  std::vector<std::string> out;
  if (config.mode == ProxyMode::custom) add_userinfo(out, config.custom_url);
  if (config.mode == ProxyMode::system) {
    for (const auto* p :
         {&config.environment.http, &config.environment.https, &config.environment.all}) {
      add_userinfo(out, *p);
    }
  }
  return out;
}

}  // namespace vantrel::resilience
