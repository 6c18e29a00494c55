/*
 * Decides from the Host and Origin values whether a request may be answered, and builds the
 * refusals, the preflight answer and the cross-origin headers. Nothing is kept between calls;
 * preflight_response gets its origin headers from add_cross_origin_headers.
 */
#include "proxy/cross_origin.hpp"

#include <charconv>

#include "proxy/errors.hpp"
#include "proxy/headers.hpp"

namespace vantrel::proxy {

namespace {

constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

}  // namespace

bool is_allowed_origin(std::string_view origin) {
  return origin == kLocalOrigin || origin == kShellOrigin;
}

bool is_own_host(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    // After the bracket only nothing or a colon with a port may follow, so "[::1]x" is refused.
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
      if (port_text.empty()) return false;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // The split is at the last colon, so an unbracketed "::1" gives the name ":" and fails the
    // name check below.
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
    if (port_text.empty()) return false;
  }
  if (name != "127.0.0.1" && name != "[::1]" && !iequals(name, "localhost")) return false;
  // Empty here means that no colon was given: "localhost:" has already been refused.
  if (port_text.empty()) return port == 80;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The whole text must be digits, and the value is compared unnarrowed: 65616 does not pass for
  // port 80, though it would as 16 bits.
  return ec == std::errc() && end == port_text.data() + port_text.size() && value == port;
}

Response foreign_host_response() {
  return error_response(403, "Host is not this Vantrel gateway");
}

Response foreign_origin_response() {
  return error_response(403, "Origin is not allowed");
}

Response preflight_response(const std::string* origin) {
  Response response;
  response.status = 200;
  response.headers.add("access-control-allow-methods", std::string(kAllowedMethods));
  response.headers.add("access-control-allow-headers", std::string(kAllowedHeaders));
  add_cross_origin_headers(response, origin);
  return response;
}

void add_cross_origin_headers(Response& response, const std::string* origin) {
  if (origin && is_allowed_origin(*origin)) {
    response.headers.set("access-control-allow-origin", *origin);
  }
  // Added for an absent or refused origin too, because the answer's headers depend on it and a
  // cache must not reuse them for another origin.
  response.headers.add("vary", std::string(kVary));
}

}  // namespace vantrel::proxy
