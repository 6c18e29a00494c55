#pragma once
// Providers (upstream endpoints) and the models offered through them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace vantrel::config {

enum class ProviderKind : std::uint8_t { OpenRouter, Ollama, OpenAiCompatible };

// Ordered by capability: Fast < Balanced < Strong.
enum class ModelTier : std::uint8_t { Fast = 0, Balanced = 1, Strong = 2 };

std::string_view to_string(ProviderKind kind);
std::string_view to_string(ModelTier tier);
inline int rank(ModelTier tier) {
  return static_cast<int>(tier);
}

struct Provider {
  std::string preset;
  std::string api_type;  // empty reads as chat completions
  std::string test_model;
  std::string id;
  std::string name;
  ProviderKind kind = ProviderKind::OpenAiCompatible;
  std::string base_url;
  bool enabled = false;
  // Set by the dashboard snapshot for the front end; not authoritative when stored.
  bool has_api_key = false;

  bool operator==(const Provider&) const = default;
};

struct Model {
  std::optional<bool> input_price_known;
  std::optional<bool> output_price_known;
  std::optional<bool> cache_price_known;
  std::string api_type;  // empty: the provider's
  double cache_cost_per_million = 0;
  std::string id;
  std::string provider_id;
  std::string model_id;  // the model's name at the upstream
  std::string name;
  ModelTier tier = ModelTier::Fast;
  bool enabled = false;
  bool supports_tools = true;
  bool supports_vision = false;
  bool supports_reasoning = false;
  std::uint64_t context_window = 0;  // 0: unknown
  double input_cost_per_million = 0;
  double output_cost_per_million = 0;

  bool operator==(const Model&) const = default;
};

// A price is known when its flag says so; without a flag, when it is above 0.
bool price_known(std::optional<bool> flag, double price);
inline bool input_price_known(const Model& m) {
  return price_known(m.input_price_known, m.input_cost_per_million);
}
inline bool output_price_known(const Model& m) {
  return price_known(m.output_price_known, m.output_cost_per_million);
}
inline bool cache_price_known(const Model& m) {
  return price_known(m.cache_price_known, m.cache_cost_per_million);
}

// The model's own api_type when not empty (as stored, untrimmed), else its provider's.
std::string_view effective_api_type(const Model& model, const Provider& provider);

json::ReadResult read_value(const json::Node& node, ProviderKind& out);
void write_value(json::Out& out, ProviderKind value);
json::ReadResult read_value(const json::Node& node, ModelTier& out);
void write_value(json::Out& out, ModelTier value);
json::ReadResult read_value(const json::Node& node, Provider& out);
void write_value(json::Out& out, const Provider& value);
json::ReadResult read_value(const json::Node& node, Model& out);
void write_value(json::Out& out, const Model& value);

}  // namespace vantrel::config
