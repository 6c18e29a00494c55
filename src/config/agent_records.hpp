#pragma once
// Agent records held by the configuration document: the model catalog
// entries offered to each agent ("agent_catalogs") and the custom agents the
// user registered ("custom_agents"). The agent modules own their meaning.

#include <optional>
#include <string>
#include <vector>

#include "common/record.hpp"

namespace vantrel::config {

// One model or route offered to an agent.
struct CatalogEntry {
  std::string binding;  // a route id, or "model/" followed by a model id
  std::string id;       // the public model name the agent sees
  std::string name;

  bool operator==(const CatalogEntry&) const = default;
};

// How a custom agent's configuration file is written.
struct Injection {
  std::string templ;  // key "template"
  std::string path;
  std::string api;

  bool operator==(const Injection&) const = default;
};

struct CustomAgent {
  std::optional<std::string> config_path;
  std::optional<Injection> injection;
  std::vector<std::string> args;
  std::optional<std::string> icon;
  std::string id;  // "custom-" followed by a UUID
  std::string name;
  std::string command;

  bool operator==(const CustomAgent&) const = default;
};

json::ReadResult read_value(const json::Node& node, CatalogEntry& out);
void write_value(json::Out& out, const CatalogEntry& value);
json::ReadResult read_value(const json::Node& node, Injection& out);
void write_value(json::Out& out, const Injection& value);
json::ReadResult read_value(const json::Node& node, CustomAgent& out);
void write_value(json::Out& out, const CustomAgent& value);

}  // namespace vantrel::config
