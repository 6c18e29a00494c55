/*
 * Converts providers and models to and from JSON, together with the enums they use, and settles
 * two derived facts: whether a price is known and which API type applies. Enum names come from one
 * table per enum, used for both reading and writing. Record readers fill a local object and
 * replace the caller's only when the read succeeded.
 */
#include "config/provider.hpp"

namespace vantrel::config {

namespace {

// These names are the stored form. Changing one makes documents that hold the old name unreadable,
// and a new enumerator needs a row here to be read or written by name.
constexpr std::pair<ProviderKind, std::string_view> kKinds[] = {
    {ProviderKind::OpenRouter, "openrouter"},
    {ProviderKind::Ollama, "ollama"},
    {ProviderKind::OpenAiCompatible, "openai_compatible"},
};

constexpr std::pair<ModelTier, std::string_view> kTiers[] = {
    {ModelTier::Fast, "fast"},
    {ModelTier::Balanced, "balanced"},
    {ModelTier::Strong, "strong"},
};

}  // namespace

std::string_view to_string(ProviderKind kind) {
  return json::variant_name(kKinds, kind);
}
std::string_view to_string(ModelTier tier) {
  return json::variant_name(kTiers, tier);
}

// An explicit flag overrides the price: true with price 0 is a known price of zero, and false with
// 2.5 is unknown. Without a flag the price decides, so 0 is unknown and 2.5 is known.
bool price_known(std::optional<bool> flag, double price) {
  if (flag) return *flag;
  return price > 0;
}

// The model's own type wins, and an empty one means the provider's applies, which may itself be
// empty. The result is a view, not a copy, so it must not outlive the record it came from.
std::string_view effective_api_type(const Model& model, const Provider& provider) {
  return model.api_type.empty() ? std::string_view(provider.api_type) : model.api_type;
}

json::ReadResult read_value(const json::Node& node, ProviderKind& out) {
  return json::read_variant(node, kKinds, "ProviderKind", out);
}
void write_value(json::Out& o, ProviderKind v) {
  o.str(to_string(v));
}

json::ReadResult read_value(const json::Node& node, ModelTier& out) {
  return json::read_variant(node, kTiers, "ModelTier", out);
}
void write_value(json::Out& o, ModelTier v) {
  o.str(to_string(v));
}

// The five identifying and connection fields and "enabled" must be present, while "preset",
// "api_type", "test_model" and "has_api_key" may be missing.
json::ReadResult read_value(const json::Node& node, Provider& out) {
  Provider p;
  json::FieldSet f("Provider");
  f.optional("preset", p.preset)
      .optional("api_type", p.api_type)
      .optional("test_model", p.test_model)
      .required("id", p.id)
      .required("name", p.name)
      .required("kind", p.kind)
      .required("base_url", p.base_url)
      .required("enabled", p.enabled)
      .optional("has_api_key", p.has_api_key);
  auto r = f.read(node);
  if (r) out = std::move(p);
  return r;
}

void write_value(json::Out& o, const Provider& p) {
  o.begin_object();
  json::field(o, "preset", p.preset);
  json::field(o, "api_type", p.api_type);
  json::field(o, "test_model", p.test_model);
  json::field(o, "id", p.id);
  json::field(o, "name", p.name);
  o.key("kind");
  // Picks the ProviderKind overload above, so the kind is stored by its table name and not as a
  // number.
  write_value(o, p.kind);
  json::field(o, "base_url", p.base_url);
  json::field(o, "enabled", p.enabled);
  json::field(o, "has_api_key", p.has_api_key);
  o.end_object();
}

json::ReadResult read_value(const json::Node& node, Model& out) {
  Model m;
  json::FieldSet f("Model");
  // All price flags and costs may be absent, and so may "supports_tools", although the vision and
  // reasoning flags are required.
  f.optional("input_price_known", m.input_price_known)
      .optional("output_price_known", m.output_price_known)
      .optional("cache_price_known", m.cache_price_known)
      .optional("api_type", m.api_type)
      .optional("cache_cost_per_million", m.cache_cost_per_million)
      .required("id", m.id)
      .required("provider_id", m.provider_id)
      .required("model_id", m.model_id)
      .required("name", m.name)
      .required("tier", m.tier)
      .required("enabled", m.enabled)
      .optional("supports_tools", m.supports_tools)
      .required("supports_vision", m.supports_vision)
      .required("supports_reasoning", m.supports_reasoning)
      .required("context_window", m.context_window)
      .optional("input_cost_per_million", m.input_cost_per_million)
      .optional("output_cost_per_million", m.output_cost_per_million);
  auto r = f.read(node);
  if (r) out = std::move(m);
  return r;
}

// Keys come out in the order read_value lists them. A field added to only one of the two functions
// would be dropped on saving or ignored on loading.
void write_value(json::Out& o, const Model& m) {
  o.begin_object();
  json::field(o, "input_price_known", m.input_price_known);
  json::field(o, "output_price_known", m.output_price_known);
  json::field(o, "cache_price_known", m.cache_price_known);
  json::field(o, "api_type", m.api_type);
  json::field(o, "cache_cost_per_million", m.cache_cost_per_million);
  json::field(o, "id", m.id);
  json::field(o, "provider_id", m.provider_id);
  json::field(o, "model_id", m.model_id);
  json::field(o, "name", m.name);
  o.key("tier");
  write_value(o, m.tier);
  json::field(o, "enabled", m.enabled);
  json::field(o, "supports_tools", m.supports_tools);
  json::field(o, "supports_vision", m.supports_vision);
  json::field(o, "supports_reasoning", m.supports_reasoning);
  json::field(o, "context_window", m.context_window);
  json::field(o, "input_cost_per_million", m.input_cost_per_million);
  json::field(o, "output_cost_per_million", m.output_cost_per_million);
  o.end_object();
}

}  // namespace vantrel::config
