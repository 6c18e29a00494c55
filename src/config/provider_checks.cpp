#include "config/provider_checks.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cmath>

#include "config/text.hpp"

namespace vantrel::config {

namespace {

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Plain HTTP is allowed only to this machine: the text must name the
// loopback host right after the scheme, followed by nothing, a port or a
// path, and the host as the URL parser reads it must be that same name, so
// that user information ("http://127.0.0.1:80@evil.example") never passes
// for the host.
bool loopback_http(std::string_view url) {
  bool names_loopback = false;
  for (std::string_view prefix : {"http://127.0.0.1", "http://localhost"}) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    names_loopback = rest.empty() || rest.front() == ':' || rest.front() == '/';
  }
  if (!names_loopback) return false;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // After an authority the path is empty or begins with "/". Boost.URL 1.81
  // stops an IPv4 host early and hands the rest to the path
  // ("http://127.0.0.1.evil.example/"), so that is checked here.
  const auto path = parsed->encoded_path();
  if (!path.empty() && !path.starts_with('/')) return false;
  const auto host = parsed->encoded_host();
  return host == "127.0.0.1" || host == "localhost";
}

bool valid_price(double price) {
  return std::isfinite(price) && !(price < 0);
}

}  // namespace

Result<void> validate_provider(const Provider& provider) {
  if (trim(provider.id).empty() || trim(provider.name).empty()) {
    return fail("Provider ID and name are required");
  }
  if (!std::ranges::all_of(provider.id, id_char)) {
    return fail("Provider ID may contain only letters, numbers, hyphens and underscores");
  }
  if (!provider.base_url.starts_with("https://") && !loopback_http(provider.base_url)) {
    return fail("Provider URL must use HTTPS or loopback HTTP");
  }
  return {};
}

Result<void> validate_model(const AppConfig& config, const Model& model) {
  if (trim(model.id).empty() || trim(model.model_id).empty() || trim(model.name).empty()) {
    return fail("Model ID, provider model ID and name are required");
  }
  if (!config.find_provider(model.provider_id)) return fail("Select an existing provider");
  const std::string_view upstream_id = trim(model.model_id);
  for (const Model& other : config.models) {
    if (other.id != model.id && other.provider_id == model.provider_id &&
        trim(other.model_id) == upstream_id) {
      return fail("This model ID already exists for this provider.");
    }
  }
  if (!valid_price(model.input_cost_per_million) || !valid_price(model.output_cost_per_million) ||
      !valid_price(model.cache_cost_per_million)) {
    return fail("Model pricing cannot be negative");
  }
  return {};
}

}  // namespace vantrel::config
