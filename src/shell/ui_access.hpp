#pragma once
// Who may use the loopback UI server.
//
// The server hands the user's provider keys to whoever drives its commands,
// so a web page on another origin must not reach it: every request must name
// the server itself in Host (which defeats DNS rebinding) and, when it
// carries an Origin, come from the server's own origin; the commands and the
// event stream also need the per-launch token, 256 random bits that travel
// in the page address's fragment (never sent to a server, never logged) and
// come back as "Authorization: Bearer {token}". The server never sends
// cross-origin headers, so other origins cannot read its answers either.
// Pure; safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::shell {

// 64 lower-case hexadecimal digits from the system's secure source.
std::string new_token();

// Host is "127.0.0.1:{port}" or "localhost:{port}" (host name in any case).
bool is_own_host(std::string_view host, std::uint16_t port);
// Origin is "http://127.0.0.1:{port}" or "http://localhost:{port}".
bool is_own_origin(std::string_view origin, std::uint16_t port);
// `authorization` is "Bearer {token}"; the token is compared in constant
// time.
bool has_token(std::string_view authorization, std::string_view token);

}  // namespace vantrel::shell
