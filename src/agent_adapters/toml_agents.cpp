/*
 * Points Kimi and Grok at the gateway by setting keys in a parsed TOML document. The overloads
 * that take a text parse it, pass the document to the overload that edits it and render the
 * result. The first step that fails ends the chain, so their caller gets a whole new text or an
 * error.
 */
#include "agent_adapters/toml_agents.hpp"

#include "agent_adapters/table.hpp"

namespace vantrel::agent_adapters {

using ownership::TomlDocument;

Result<TomlDocument> read_toml_config(std::string_view text) {
  if (is_blank(text)) return TomlDocument();
  return with_context(TomlDocument::parse(text), "Invalid TOML configuration");
}

// Keys are set one by one, so a failure part way leaves the earlier ones set in `doc`; discard the
// document then.
Result<void> render_kimi(TomlDocument& doc, const RenderValues& values) {
  auto root = doc.root();
  VANTREL_TRY_VOID(root.set_string("default_model", kProviderKey));

  auto providers = VANTREL_TRY(table(root, "providers"));
  auto provider = VANTREL_TRY(table(providers, kProviderKey));
  VANTREL_TRY_VOID(provider.set_string("type", values.messages ? "anthropic" : "openai"));
  VANTREL_TRY_VOID(provider.set_string("base_url", values.base_url));
  VANTREL_TRY_VOID(provider.set_string("api_key", values.placeholder_key));
  auto headers = VANTREL_TRY(table(provider, "custom_headers"));
  VANTREL_TRY_VOID(headers.set_string(kAgentHeader, values.name));

  // `default_model` names this table and its `provider` names the one above, so all three must use
  // kProviderKey.
  auto models = VANTREL_TRY(table(root, "models"));
  auto model = VANTREL_TRY(table(models, kProviderKey));
  VANTREL_TRY_VOID(model.set_string("provider", kProviderKey));
  VANTREL_TRY_VOID(model.set_string("model", values.model));
  VANTREL_TRY_VOID(model.set_integer("max_context_size", 128000));
  return {};
}

Result<void> render_grok(TomlDocument& doc, const RenderValues& values) {
  auto root = doc.root();
  auto models = VANTREL_TRY(table(root, "models"));
  VANTREL_TRY_VOID(models.set_string("default", kProviderKey));

  // `models` holds only the default's name here, while `model` holds the entries; the default must
  // match a key under `model`.
  auto model_tables = VANTREL_TRY(table(root, "model"));
  auto model = VANTREL_TRY(table(model_tables, kProviderKey));
  VANTREL_TRY_VOID(model.set_string("name", kDisplayName));
  VANTREL_TRY_VOID(model.set_string("model", values.model));
  VANTREL_TRY_VOID(model.set_string("base_url", values.base_url));
  VANTREL_TRY_VOID(model.set_string("api_key", values.placeholder_key));
  VANTREL_TRY_VOID(
      model.set_string("api_backend", values.messages ? "messages" : "chat_completions"));
  return {};
}

Result<std::string> render_kimi(std::string_view text, const RenderValues& values) {
  auto doc = VANTREL_TRY(read_toml_config(text));
  VANTREL_TRY_VOID(render_kimi(doc, values));
  return doc.render();
}

Result<std::string> render_grok(std::string_view text, const RenderValues& values) {
  auto doc = VANTREL_TRY(read_toml_config(text));
  VANTREL_TRY_VOID(render_grok(doc, values));
  return doc.render();
}

}  // namespace vantrel::agent_adapters
