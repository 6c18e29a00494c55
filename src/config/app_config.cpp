/*
 * Builds, searches, reads and writes the whole configuration document. Text is parsed into a fresh
 * AppConfig that replaces the caller's only when every check passed, and serialize goes the other
 * way through write_value. The lookups scan the document's vectors and hand out pointers into
 * them.
 */
#include "config/app_config.hpp"

#include "common/crypto.hpp"

namespace vantrel::config {

RoutingPolicy default_policy() {
  RoutingPolicy p;
  p.mode = RoutingMode::Auto;
  p.prefer_local = false;
  p.use_qel_when_ambiguous = true;
  p.qel_endpoint = std::string(kDefaultQelEndpoint);
  p.qel_model = std::string(kDefaultQelModel);
  p.decision_preference = "balanced";
  p.has_vantrel_key = false;
  return p;
}

// The array order is the priority, and an unusable value ends the search. With
// "max_completion_tokens" set to "x" and "max_tokens" set to 100, the result is none, not 100.
std::optional<std::uint64_t> requested_output_tokens(const boost::json::object& body) {
  for (const char* key : {"max_completion_tokens", "max_output_tokens", "max_tokens"}) {
    const boost::json::value* v = body.if_contains(key);
    if (!v) continue;
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both
    // kinds are tested. 4096 takes the second test; -1 and 4096.0 (a double) end as none.
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
  }
  return std::nullopt;
}

AppConfig AppConfig::make_default() {
  AppConfig c;
  c.install_id = crypto::uuid_v4();
  c.port = kDefaultPort;
  c.policy = default_policy();
  return c;
}

// The first match wins if ids repeat. The pointer aims into `providers`, so it is valid only while
// that vector is unchanged and this document lives; find_model and find_route behave alike.
const Provider* DocumentBody::find_provider(std::string_view id) const {
  for (const auto& p : providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const Model* DocumentBody::find_model(std::string_view id) const {
  for (const auto& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

const RouteRule* DocumentBody::find_route(std::string_view id) const {
  for (const auto& r : routes) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

json::ReadResult read_value(const json::Node& node, AppConfig& out) {
  AppConfig c;  // runtime-only fields stay empty
  json::FieldSet f("AppConfig");
  f.optional("performance_settings", c.performance_settings)
      .optional("performance_samples", c.performance_samples)
      .optional("gateway", c.gateway)
      .optional("agent_catalogs", c.agent_catalogs)
      .optional("agent_selections", c.agent_selections)
      .optional("agent_auto_connect", c.agent_auto_connect)
      .optional("custom_agents", c.custom_agents)
      .optional("routes", c.routes)
      .required("install_id", c.install_id)
      .required("port", c.port)
      .required("providers", c.providers)
      .required("models", c.models)
      .required("policy", c.policy)
      .optional("events", c.events);
  auto r = f.read(node);
  if (r) out = std::move(c);
  return r;
}

// A persisted field has to be listed both here and in read_value, or its value is lost between
// saving and loading.
void write_value(json::Out& o, const AppConfig& c) {
  o.begin_object();
  json::field(o, "performance_settings", c.performance_settings);
  json::field(o, "performance_samples", c.performance_samples);
  json::field(o, "gateway", c.gateway);
  json::field(o, "agent_catalogs", c.agent_catalogs);
  json::field(o, "agent_selections", c.agent_selections);
  json::field(o, "agent_auto_connect", c.agent_auto_connect);
  json::field(o, "custom_agents", c.custom_agents);
  json::field(o, "routes", c.routes);
  json::field(o, "install_id", c.install_id);
  json::field(o, "port", c.port);
  json::field(o, "providers", c.providers);
  json::field(o, "models", c.models);
  json::field(o, "policy", c.policy);
  json::field(o, "events", c.events);
  o.end_object();
}

Result<AppConfig> parse_app_config(std::string_view text) {
  return json::from_text<AppConfig>(text);
}

std::string serialize(const AppConfig& config) {
  std::string s;
  // Saves the early regrowths; the string still grows past 4096 bytes when needed.
  s.reserve(4096);
  json::Out o(s);
  write_value(o, config);
  return s;
}

}  // namespace vantrel::config
