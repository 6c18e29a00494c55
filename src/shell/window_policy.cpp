/*
 * Decides from the text of a URI what the window may do with it, and turns page messages into
 * typed calls; nothing is kept between calls. The navigation checks reduce a URI to its origin and
 * compare that as a whole string, so path, query and fragment never sway them. The external-open
 * and asset checks test the parsed parts directly. A URI that does not parse is refused.
 */
#include "shell/window_policy.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>

#include "common/json.hpp"

namespace vantrel::shell {

namespace {

// The origin "scheme://host[:port]" of an absolute URI without user info;
// none when it has user info or does not parse.
std::optional<std::string> origin_of(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::nullopt;
  if (parsed->has_userinfo()) return std::nullopt;
  std::string origin = fmt::format("{}://{}", parsed->scheme(), parsed->encoded_host());
  if (parsed->has_port()) fmt::format_to(std::back_inserter(origin), ":{}", parsed->port());
  return origin;
}

}  // namespace

bool is_app_uri(std::string_view uri, std::string_view dev_server) {
  auto origin = origin_of(uri);
  if (!origin) return false;
  if (*origin == "vantrel://app") return true;
  // The origin carries no path, so a `dev_server` written with a trailing slash would match
  // nothing.
  return !dev_server.empty() && *origin == dev_server;
}

bool navigation_allowed(std::string_view uri, std::string_view dev_server) {
  return uri == "about:blank" || is_app_uri(uri, dev_server);
}

bool external_open_allowed(std::string_view uri, bool user_gesture) {
  if (!user_gesture) return false;
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed || parsed->encoded_host().empty()) return false;
  return parsed->scheme() == "http" || parsed->scheme() == "https";
}

std::optional<std::string> asset_path(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed || parsed->scheme() != kAppScheme || parsed->encoded_host() != kAppHost ||
      parsed->has_port() || parsed->has_userinfo()) {
    return std::nullopt;
  }
  std::string path = parsed->path();
  if (path.empty()) path.push_back('/');
  return path;
}

ParsedCall parse_page_call(std::string_view text) {
  ParsedCall out{fail("The message is not a call"), std::nullopt};
  auto value = json::parse(text);
  if (!value || !value->is_object()) return out;
  const auto& object = value->as_object();
  const auto* id = object.if_contains("id");
  if (!id) {
    out.call = fail("The call has no id");
    return out;
  }
  boost::system::error_code ec;
  const auto number = id->to_number<std::uint64_t>(ec);
  if (ec) {
    out.call = fail("The call's id is not a number");
    return out;
  }
  // Set before the command and arguments are checked, so their errors still carry the id: {"id":
  // 7} fails for want of a command, with `id` 7.
  out.id = number;
  const auto* cmd = object.if_contains("cmd");
  if (!cmd || !cmd->is_string()) {
    out.call = fail("The call names no command");
    return out;
  }
  PageCall call{.id = number, .cmd = std::string(cmd->as_string()), .args = {}};
  // A null "args" counts as absent and leaves the object empty.
  if (const auto* args = object.if_contains("args"); args && !args->is_null()) {
    if (!args->is_object()) {
      out.call = fail("The call's arguments are not an object");
      return out;
    }
    call.args = args->as_object();
  }
  out.call = std::move(call);
  return out;
}

std::optional<int> resize_edge(std::string_view direction) {
  static constexpr std::array<std::string_view, 8> kEdges = {
      "NorthWest", "North", "NorthEast", "West", "East", "SouthWest", "South", "SouthEast"};
  for (std::size_t k = 0; k < kEdges.size(); ++k) {
    // The index is the result, so the array's order must not change: "East" gives 4.
    if (kEdges[k] == direction) return static_cast<int>(k);
  }
  return std::nullopt;
}

}  // namespace vantrel::shell
