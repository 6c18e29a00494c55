#include "config/agent_records.hpp"

namespace vantrel::config {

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
