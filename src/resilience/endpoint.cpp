/*
 * Joins base and path as plain text, without parsing either.
 */
#include "resilience/endpoint.hpp"

namespace vantrel::resilience {

std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Relies on the trailing slashes being gone; removing 3 characters turns "/v1/messages" into
  // "/messages".
  if (base_url.ends_with("/v1") && path.starts_with("/v1/")) path.remove_prefix(3);
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url).append(path);
  return url;
}

}  // namespace vantrel::resilience
