/*
 * Searches parsed JSON values for traces of the local gateway: model ids, loopback URLs and
 * endpoint settings. Model ids come from fixed paths, first the catalog lists and then
 * provider-tagged members, so the result order depends only on the content. The port and endpoint
 * questions are answered by recursive walks that stop at the first hit. Nothing is shared between
 * calls, and the input value is only read.
 */
#include "ownership/gateway_refs.hpp"

#include <boost/json.hpp>
#include <string_view>

#include "common/url.hpp"
#include "ownership/value_walk.hpp"

namespace vantrel::ownership {

namespace {

using detail::member_at;
using detail::sorted_keys;

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool line_references(std::string_view line, std::uint16_t port) {
  auto url = url::parse(trim_quotes(line));
  if (!url || !url->host || !url->port || *url->port != port) return false;
  const std::string& host = *url->host;
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Tests the text line by line, so a string holding several lines matches when one of them does.
// The last line needs no "\n".
bool string_references(std::string_view text, std::uint16_t port) {
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line_references(line, port)) return true;
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
}

// The catalog entry's id: the first of "slug", "id" and "model" present,
// when it is a string.
void add_entry_id(const bj::value& entry, std::vector<std::string>& ids) {
  const bj::object* object = entry.if_object();
  if (!object) return;
  for (std::string_view name : {"slug", "id", "model"}) {
    if (const bj::value* member = object->if_contains(name)) {
      if (const bj::string* s = member->if_string()) ids.emplace_back(*s);
      // The first name present decides even when its value is not a string: {"slug": null, "id":
      // "a"} adds nothing.
      return;
    }
  }
}

// Either sign is enough. A "provider" that names something else does not rule the member out,
// since its "api_key" is still looked at.
bool names_gateway_provider(const bj::value& member) {
  const bj::object* object = member.if_object();
  if (!object) return false;
  if (const bj::value* provider = object->if_contains("provider")) {
    if (const bj::string* s = provider->if_string(); s && *s == "vantrel") return true;
  }
  if (const bj::value* key = object->if_contains("api_key")) {
    if (const bj::string* s = key->if_string();
        s && s->size() >= 14 && std::string_view(*s).starts_with("vantrel-local-")) {
      return true;
    }
  }
  return false;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

std::vector<std::string> catalog_ids(const bj::value& value) {
  std::vector<std::string> ids;
  struct Pointer {
    std::vector<std::string_view> keys;
    // False for "/models", because an object there may mix in entries of other providers; the
    // second pass below picks out the gateway's own by looking at each member.
    bool object_keys;  // an object there adds all its keys
  };
  const Pointer lists[] = {
      {{"models"}, false},
      {{"modelPicker", "options"}, true},
      {{"providers", "vantrel", "models"}, true},
      {{"provider", "vantrel", "models"}, true},
      {{"models", "providers", "vantrel", "models"}, true},
  };
  for (const Pointer& pointer : lists) {
    const bj::value* at = member_at(value, pointer.keys);
    if (!at) continue;
    if (const bj::array* array = at->if_array()) {
      for (const bj::value& entry : *array) add_entry_id(entry, ids);
    } else if (const bj::object* object = at->if_object(); object && pointer.object_keys) {
      for (std::string_view key : sorted_keys(*object)) ids.emplace_back(key);
    }
  }
  // Here the key is an id and the member's own "model" string is another: {"model": {"x":
  // {"provider": "vantrel", "model": "y"}}} adds "x", then "y". Duplicates are kept.
  for (std::string_view name : {"models", "model"}) {
    const bj::value* at = member_at(value, {name});
    const bj::object* object = at ? at->if_object() : nullptr;
    if (!object || object->empty()) continue;
    for (std::string_view key : sorted_keys(*object)) {
      const bj::value& member = object->at(key);
      if (!names_gateway_provider(member)) continue;
      ids.emplace_back(key);
      // as_object cannot fail here: names_gateway_provider accepts objects only.
      if (const bj::value* model = member.as_object().if_contains("model")) {
        if (const bj::string* s = model->if_string()) ids.emplace_back(*s);
      }
    }
  }
  return ids;
}

// Only values are examined, not member names. Numbers, booleans and null cannot match.
bool references_port(const bj::value& value, std::uint16_t port) {
  switch (value.kind()) {
    case bj::kind::object: {
      // Any member order gives the same answer; the first hit ends the walk.
      for (const auto& member : value.get_object()) {
        if (references_port(member.value(), port)) return true;
      }
      return false;
    }
    case bj::kind::array:
      for (const bj::value& item : value.get_array()) {
        if (references_port(item, port)) return true;
      }
      return false;
    case bj::kind::string:
      return string_references(value.get_string(), port);
    default:
      return false;
  }
}

namespace repair_orphan_models {

bool has_endpoint(const bj::value& value) {
  if (const bj::object* object = value.if_object()) {
    for (const auto& member : *object) {
      const std::string name = lower_ascii(member.key());
      // Skips the whole subtree, so a URL nested anywhere inside an MCP server entry does not
      // count as a model endpoint.
      if (name == "mcpservers" || name == "mcp_servers") continue;
      if (name.find("url") != std::string::npos || name.find("endpoint") != std::string::npos) {
        // A string of nothing but double quotes counts as empty. A matching name with an
        // unsuitable value does not end the search, because the value is still walked below.
        if (const bj::string* s = member.value().if_string(); s && !trim_quotes(*s).empty())
          return true;
      }
      if (has_endpoint(member.value())) return true;
    }
    return false;
  }
  if (const bj::array* array = value.if_array()) {
    for (const bj::value& item : *array) {
      if (has_endpoint(item)) return true;
    }
  }
  return false;
}

}  // namespace repair_orphan_models

}  // namespace vantrel::ownership
