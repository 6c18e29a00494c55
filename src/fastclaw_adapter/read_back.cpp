// The layout probe, the SQL of each layout, and the read-only questions:
// which model FastClaw is bound to, and whether it uses a gateway port.

#include <boost/json.hpp>
#include <set>

#include "common/json.hpp"
#include "common/url.hpp"
#include "config/store_db.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"
#include "fastclaw_adapter/rows.hpp"

namespace vantrel::fastclaw_adapter {

namespace db = config::db;
namespace bj = boost::json;

namespace detail {

// These are macros because the queries below join them to neighbouring string literals at compile
// time, which a constant could not do.
#define VANTREL_SCOPE_FILTER "scope = 'system' AND scope_id = ''"
#define VANTREL_USER_AGENT_FILTER "user_id = '' AND agent_id = ''"

// Both layouts use the same column order in the select and the same parameter numbers in the
// insert (id, kind, name, data), so callers bind and read without knowing the layout. A change to
// one must be made in the other. The statics live until the program ends, so the returned
// reference may be kept.
const LayoutSql& sql_for(Layout layout) {
  static const LayoutSql kScope{
      VANTREL_SCOPE_FILTER,
      "SELECT id, data, enabled FROM configs WHERE " VANTREL_SCOPE_FILTER
      " AND kind = ?1 AND name = ?2",
      "SELECT data FROM configs WHERE " VANTREL_SCOPE_FILTER
      " AND kind = ?1 AND name = ?2 AND enabled = 1",
      "INSERT INTO configs (id, kind, scope, scope_id, name, enabled, data) "
      "VALUES (?1, ?2, 'system', '', ?3, 1, ?4)",
  };
  static const LayoutSql kUserAgent{
      VANTREL_USER_AGENT_FILTER,
      "SELECT id, data, enabled FROM configs WHERE " VANTREL_USER_AGENT_FILTER
      " AND kind = ?1 AND name = ?2",
      "SELECT data FROM configs WHERE " VANTREL_USER_AGENT_FILTER
      " AND kind = ?1 AND name = ?2 AND enabled = 1",
      "INSERT INTO configs (id, kind, user_id, agent_id, name, enabled, data) "
      "VALUES (?1, ?2, '', '', ?3, 1, ?4)",
  };
  return layout == Layout::Scope ? kScope : kUserAgent;
}

#undef VANTREL_SCOPE_FILTER
#undef VANTREL_USER_AGENT_FILTER

// Accepts any JSON value, not just an object; callers that merge keys use parse_object instead.
Result<bj::value> parse_data(std::string_view text) {
  return json::parse(text);
}

Result<bj::object> parse_object(std::string_view text) {
  bj::value value = VANTREL_TRY(parse_data(text));
  if (!value.is_object()) return fail(std::string(kInvalidConfiguration));
  return std::move(value.get_object());
}

// None when the value is not an object, has no string apiBase, or the URL does not parse. A URL
// without a host yields an empty host, which matches no address.
std::optional<Endpoint> api_base(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return std::nullopt;
  auto text = json::find_string(*object, "apiBase");
  if (!text) return std::nullopt;
  auto url = url::parse(*text);
  if (!url) return std::nullopt;
  return Endpoint{url->host.value_or(""), url->port};
}

}  // namespace detail

std::string_view row_filter(Layout layout) {
  return detail::sql_for(layout).filter;
}

Result<Layout> scope(db::Connection& connection) {
  auto columns = VANTREL_TRY(connection.prepare("PRAGMA table_info(configs)"));
  std::set<std::string, std::less<>> names;
  while (VANTREL_TRY(columns.step())) {
    if (auto name = columns.text(1)) names.insert(std::move(*name));
  }
  // Scope is tested first, so a table that has scope as well as user_id and agent_id is handled as
  // Scope.
  if (names.contains("scope")) return Layout::Scope;
  if (names.contains("user_id") && names.contains("agent_id")) return Layout::UserAgent;
  return fail("Unsupported FastClaw database schema");
}

namespace {

// The data of an enabled global row, or none.
std::optional<std::string> enabled_data(db::Connection& connection, Layout layout,
                                        std::string_view kind, std::string_view name) {
  // A failed prepare, bind or step looks the same as a missing or disabled row, which suits
  // binding, since it answers none in each case.
  auto stmt = connection.prepare(detail::sql_for(layout).select_enabled_data);
  if (!stmt || !stmt->bind({kind, name})) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->text(0);
}

// Text that is the JSON literal null gives a value holding null, not an empty optional, so callers
// must still check the type.
std::optional<bj::value> json_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

// Both rows must be enabled and hold objects. Connecting with model id "m" stores "vantrel/m", and
// this returns "m".
std::optional<std::string> binding(const std::filesystem::path& database) {
  auto connection = db::Connection::open_existing(database, db::Access::ReadOnly);
  if (!connection) return std::nullopt;
  auto layout = scope(*connection);
  if (!layout) return std::nullopt;
  auto setting = json_of(enabled_data(*connection, *layout, "setting", "agents.defaults"));
  auto provider = json_of(enabled_data(*connection, *layout, "provider", "vantrel"));
  if (!setting || !provider || !provider->is_object() || !setting->is_object()) return std::nullopt;
  // The prefix ends in a colon, so a base without an explicit port, or one written with localhost,
  // does not count. The port itself is not compared here.
  auto base = json::find_string(provider->get_object(), "apiBase");
  if (!base || !base->starts_with("http://127.0.0.1:")) return std::nullopt;
  auto model = json::find_string(setting->get_object(), "model");
  if (!model || !model->starts_with("vantrel/")) return std::nullopt;
  return std::string(model->substr(std::string_view("vantrel/").size()));
}

// Uses select_row, which does not filter on enabled, so a disabled provider still counts as using
// the port. Its data is column 1.
bool uses_port(const std::filesystem::path& database, std::uint16_t port) {
  auto connection = db::Connection::open_existing(database, db::Access::ReadWrite);
  if (!connection) return false;
  auto layout = scope(*connection);
  if (!layout) return false;
  auto stmt = connection->prepare(detail::sql_for(*layout).select_row);
  if (!stmt || !stmt->bind({"provider", "vantrel"})) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto data = json_of(stmt->text(1));
  if (!data) return false;
  // Host and port are compared as parsed parts, not as text: a base on port 8080 does not match a
  // question about port 808, as a prefix test would.
  auto endpoint = detail::api_base(*data);
  return endpoint && endpoint->host == "127.0.0.1" && endpoint->port == port;
}

}  // namespace vantrel::fastclaw_adapter
