#pragma once
// What the desktop window lets its web view do, as plain functions: which
// addresses count as the application's page, where navigation may go, what
// a new-window request may open, and the parsing of the page's messages.
// No GTK here, so every rule can be checked on its own.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::shell {

// The scheme and host the page is served under: "vantrel://app/...".
inline constexpr std::string_view kAppScheme = "vantrel";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppUrl = "vantrel://app/";

// Whether `uri` is a page of the application: "vantrel://app/..." exactly,
// or, in a development build (`dev_server` not empty, e.g.
// "http://127.0.0.1:1420"), a page of that server. User info, another
// port or a look-alike host do not count.
bool is_app_uri(std::string_view uri, std::string_view dev_server = {});

// Whether the web view may navigate (top frame or subframe) to `uri`:
// only to pages of the application. "about:blank" is allowed for frames
// the view makes itself; everything else is denied.
bool navigation_allowed(std::string_view uri, std::string_view dev_server = {});

// Whether a new-window request (a link with a target, window.open) for
// `uri` may be handed to the system browser: http and https only, and only
// when the user's own gesture started it.
bool external_open_allowed(std::string_view uri, bool user_gesture);

// The path of an asset request "vantrel://app/{path}" ("/" for the root),
// without query or fragment; none for another scheme or host.
std::optional<std::string> asset_path(std::string_view uri);

// One call of the page: {"id": n, "cmd": name, "args": {...}}; `args` may be
// absent (an empty object).
struct PageCall {
  std::uint64_t id = 0;
  std::string cmd;
  boost::json::object args;
};
// The call in `text`; an error saying what is wrong otherwise. `id` is set
// in the error case too when the text carried one, so the page can still
// be answered.
struct ParsedCall {
  Result<PageCall> call;
  std::optional<std::uint64_t> id;
};
ParsedCall parse_page_call(std::string_view text);

// The resize edge names of the page, in the order GDK numbers its edges
// (NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast);
// none for an unknown name.
std::optional<int> resize_edge(std::string_view direction);

}  // namespace vantrel::shell
