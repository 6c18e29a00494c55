/*
 * Turns catalog entries, injections and custom agents into JSON and back. Each reader fills a
 * local record through a FieldSet and moves it to the caller only when the read succeeded, so a
 * failed read leaves the caller's object untouched. Injections and custom agents that arrive as
 * arrays are first rebuilt as keyed objects and then passed through the same reader once more. The
 * writers emit keyed objects in a fixed order.
 */
#include "config/agent_records.hpp"

#include <span>

namespace vantrel::config {

namespace {

// Custom agents and their injections may also arrive as an array of their
// field values in declared order, every position present. Such an array is
// read as the object with those keys, so both shapes obey one rule set.
json::ReadResult positional(const json::Node& node, std::string_view record,
                            std::span<const std::string_view> keys, json::Node& object) {
  // The exact match also keeps the indexing below in bounds. Two items for an Injection fail with
  // "invalid length 2, expected struct Injection with 3 elements".
  if (node.items.size() != keys.size()) {
    return std::unexpected(
        json::read_error(node, fmt::format("invalid length {}, expected struct {} with {} elements",
                                           node.items.size(), record, keys.size())));
  }
  // The rebuilt object takes over the array's position, so an error raised against it still points
  // at the array in the text.
  object.kind = json::Node::Kind::Object;
  object.line = node.line;
  object.column = node.column;
  std::size_t k = 0;
  for (std::string_view key : keys) object.members.emplace_back(std::string(key), node.items[k++]);
  return {};
}

// The order is the contract: array element k gets key k, so ["a", "b", "c"] is read as template
// "a", path "b" and api "c". Reordering either list would put values into the wrong fields.
constexpr std::string_view kInjectionKeys[] = {"template", "path", "api"};
constexpr std::string_view kCustomAgentKeys[] = {"config_path", "injection", "args",   "icon",
                                                 "id",          "name",      "command"};

}  // namespace

json::ReadResult read_value(const json::Node& node, CatalogEntry& out) {
  CatalogEntry e;
  json::FieldSet f("Entry");
  f.required("binding", e.binding).required("id", e.id).required("name", e.name);
  auto r = f.read(node);
  if (r) out = std::move(e);
  return r;
}

void write_value(json::Out& o, const CatalogEntry& e) {
  o.begin_object();
  o.key("binding").str(e.binding);
  o.key("id").str(e.id);
  o.key("name").str(e.name);
  o.end_object();
}

json::ReadResult read_value(const json::Node& node, Injection& out) {
  if (node.kind == json::Node::Kind::Array) {
    json::Node object;
    if (auto r = positional(node, "Injection", kInjectionKeys, object); !r) return r;
    // The second pass sees an Object node, so the recursion ends after one step.
    return read_value(object, out);
  }
  Injection i;
  json::FieldSet f("Injection");
  f.required("template", i.templ).required("path", i.path).required("api", i.api);
  auto r = f.read(node);
  if (r) out = std::move(i);
  return r;
}

void write_value(json::Out& o, const Injection& i) {
  o.begin_object();
  o.key("template").str(i.templ);
  o.key("path").str(i.path);
  o.key("api").str(i.api);
  o.end_object();
}

json::ReadResult read_value(const json::Node& node, CustomAgent& out) {
  if (node.kind == json::Node::Kind::Array) {
    json::Node object;
    if (auto r = positional(node, "CustomAgent", kCustomAgentKeys, object); !r) return r;
    return read_value(object, out);
  }
  CustomAgent a;
  json::FieldSet f("CustomAgent");
  f.optional("config_path", a.config_path)
      .optional("injection", a.injection)
      .optional("args", a.args)
      .optional("icon", a.icon)
      .required("id", a.id)
      .required("name", a.name)
      .required("command", a.command);
  auto r = f.read(node);
  if (r) out = std::move(a);
  return r;
}

void write_value(json::Out& o, const CustomAgent& a) {
  o.begin_object();
  o.key("config_path");
  json::write_value(o, a.config_path);
  o.key("injection");
  json::write_value(o, a.injection);
  o.key("args");
  json::write_value(o, a.args);
  o.key("icon");
  json::write_value(o, a.icon);
  o.key("id").str(a.id);
  o.key("name").str(a.name);
  o.key("command").str(a.command);
  o.end_object();
}

}  // namespace vantrel::config
