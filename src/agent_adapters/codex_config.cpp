#include "agent_adapters/codex_config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent_adapters/render_values.hpp"
#include "common/utf8.hpp"
#include "ownership/toml_document.hpp"

namespace vantrel::agent_adapters {

using ownership::TomlDocument;
using ownership::TomlKind;

namespace {

bool is_table(TomlKind kind) {
  return kind == TomlKind::table || kind == TomlKind::inline_table;
}

}  // namespace

Result<std::string> edit_codex_config(std::string_view text, std::uint16_t port,
                                      std::string_view binding,
                                      std::span<const config::CatalogEntry> catalog,
                                      const std::filesystem::path& catalog_path) {
  TomlDocument doc;
  if (!is_blank(text))
    doc = VANTREL_TRY(with_context(TomlDocument::parse(text), "parse existing Codex config.toml"));

  // The binding only picks the entry; what lands in `model` is the entry's id. With duplicate
  // bindings the first one wins, and an unknown binding or an empty catalog fails before a key is
  // set.
  const auto entry =
      std::find_if(catalog.begin(), catalog.end(),
                   [&](const config::CatalogEntry& e) { return e.binding == binding; });
  if (entry == catalog.end()) return fail("Default model must be selected");

  auto root = doc.root();
  VANTREL_TRY_VOID(root.set_string("model", entry->id));
  VANTREL_TRY_VOID(root.set_string("model_provider", kProviderKey));
  VANTREL_TRY_VOID(root.set_string("model_catalog_json", utf8::lossy(catalog_path.native())));
  VANTREL_TRY_VOID(root.set_string("web_search", "disabled"));

  // The provider table. An inline `model_providers` is used like a standard
  // one: its own `vantrel` member is kept, and a missing one is added inline.
  if (root.kind("model_providers") == TomlKind::missing)
    VANTREL_TRY(root.ensure_table("model_providers"));
  // The missing case is handled above, so this refuses a `model_providers` of another kind, such
  // as a string, instead of overwriting it.
  if (!is_table(root.kind("model_providers"))) return fail("Invalid provider table");
  auto providers = VANTREL_TRY(root.ensure_table("model_providers"));
  if (providers.kind(kProviderKey) == TomlKind::missing)
    VANTREL_TRY(providers.ensure_table(kProviderKey));
  if (!is_table(providers.kind(kProviderKey))) return fail("Invalid provider table");
  auto provider = VANTREL_TRY(providers.ensure_table(kProviderKey));
  VANTREL_TRY_VOID(provider.set_string("name", kDisplayName));
  VANTREL_TRY_VOID(provider.set_string("base_url", fmt::format("http://127.0.0.1:{}/v1", port)));
  VANTREL_TRY_VOID(provider.set_string("wire_api", "responses"));

  if (provider.kind("http_headers") == TomlKind::missing)
    VANTREL_TRY(provider.ensure_table("http_headers"));
  if (!is_table(provider.kind("http_headers"))) return fail("Invalid provider headers");
  auto headers = VANTREL_TRY(provider.ensure_table("http_headers"));
  VANTREL_TRY_VOID(headers.set_string(kAgentHeader, "codex"));
  return doc.render();
}

}  // namespace vantrel::agent_adapters
