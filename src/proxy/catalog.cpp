/*
 * Builds the JSON answers for the health check and the model list, each from a configuration
 * snapshot held for the whole call, so that one answer never mixes two configurations. A caller
 * that names an agent gets that agent's saved entries copied as they stand; other callers get
 * entries built afresh from bindings. Both then pass through the same loop into the list form.
 */
#include "proxy/catalog.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent_catalog/agent_catalog.hpp"
#include "common/version.hpp"

namespace vantrel::proxy {

namespace bj = boost::json;

namespace {

constexpr std::string_view kModelBinding = "model/";

// "x-vantrel-agent" names an agent only when it is visible ASCII and tabs.
bool names_agent(const std::string& value) {
  // An empty value passes too, as all_of is true over no characters: it is looked up as an agent
  // name and does not get the built list.
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

}  // namespace

Response health(const ProxyContext& context) {
  const auto config = context.store->snapshot();
  auto enabled = std::count_if(config->models.begin(), config->models.end(),
                               [](const config::Model& m) { return m.enabled; });
  bj::object body;
  body["models"] = static_cast<std::uint64_t>(enabled);
  body["service"] = kServiceName;
  body["status"] = "ok";
  body["version"] = kVersion;
  return json_response(200, body);
}

std::vector<config::CatalogEntry> built_catalog(const config::AppConfig& config) {
  std::vector<std::string> bindings;
  for (const auto& model : config.models) {
    if (!model.enabled) continue;
    const config::Provider* provider = config.find_provider(model.provider_id);
    if (provider && provider->enabled) bindings.push_back(std::string(kModelBinding) + model.id);
  }
  for (const auto& route : config.routes) {
    if (route.enabled) bindings.push_back(route.id);
  }
  std::vector<config::CatalogEntry> entries;
  // One selection at a time: a binding that cannot be offered now is left
  // out instead of failing the whole list.
  for (auto& binding : bindings) {
    // Exactly one entry must come back for the single binding passed in. The binding can be moved
    // from because `bindings` is not read again.
    if (auto built = agent_catalog::build(config, {std::move(binding)});
        built && built->size() == 1) {
      entries.push_back(std::move(built->front()));
    }
  }
  return entries;
}

Response model_catalog(const ProxyContext& context, const Headers& headers) {
  const auto snapshot = context.store->snapshot();
  const config::AppConfig& config = *snapshot;
  std::vector<config::CatalogEntry> entries;
  const std::string* agent = headers.find("x-vantrel-agent");
  if (agent && names_agent(*agent)) {
    // A named agent with no saved catalog leaves `entries` empty instead of falling back to the
    // built list. A value holding a byte such as 0x80 names no agent and does get the built list.
    if (auto it = config.agent_catalogs.find(*agent); it != config.agent_catalogs.end()) {
      entries = it->second;
    }
  } else {
    entries = built_catalog(config);
  }
  bj::array data;
  data.reserve(entries.size());
  for (const auto& entry : entries) {
    bj::object item;
    item["created"] = 0;
    item["id"] = entry.id;
    item["name"] = entry.name;
    item["object"] = "model";
    item["owned_by"] = "vantrel";
    data.push_back(std::move(item));
  }
  bj::object body;
  body["data"] = std::move(data);
  body["object"] = "list";
  return json_response(200, body);
}

}  // namespace vantrel::proxy
