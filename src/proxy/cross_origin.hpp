#pragma once
// Who may talk to the gateway, and the cross-origin answers.
//
// The gateway spends the user's provider keys on behalf of whoever reaches
// it, so a web page must not be able to drive it: a request is answered only
// when its Host names the gateway's own loopback address and port (which
// defeats DNS rebinding), and a request that carries an Origin is answered
// only for the two origins of the application itself. Agents send no Origin.
// Pure; safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/response.hpp"

namespace vantrel::proxy {

// The two allowed origins: the plain local origin and the one the desktop
// shell serves the application's front end under (its custom scheme).
inline constexpr std::string_view kLocalOrigin = "http://localhost";
inline constexpr std::string_view kShellOrigin = "vantrel://app";

inline constexpr std::string_view kAllowedMethods = "GET,POST";
inline constexpr std::string_view kAllowedHeaders = "authorization,content-type,accept";

// Exact, case-sensitive comparison with the two allowed origins.
bool is_allowed_origin(std::string_view origin);

// Whether a Host header value names this gateway: 127.0.0.1, localhost (any
// case) or [::1], with the gateway's port (the port may be left out only
// when it is 80).
bool is_own_host(std::string_view host, std::uint16_t port);

// 403 answers of the two checks above.
Response foreign_host_response();
Response foreign_origin_response();

// The answer to an OPTIONS request: 200, the allowed methods and headers,
// and the allow-origin header when `origin` (null when absent) is allowed.
Response preflight_response(const std::string* origin);

// Adds to any answer the allow-origin header when `origin` is allowed, and
// the vary header of the cross-origin layer.
void add_cross_origin_headers(Response& response, const std::string* origin);

}  // namespace vantrel::proxy
