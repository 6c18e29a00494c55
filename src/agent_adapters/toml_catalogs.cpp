#include <optional>

#include "agent_adapters/table.hpp"
#include "agent_adapters/toml_agents.hpp"

namespace vantrel::agent_adapters {

using ownership::TomlDocument;
using ownership::TomlKind;
using ownership::TomlTable;

namespace {

// The Grok renderer's placeholder key: model tables that carry it were
// written by a connect of this application.
constexpr std::string_view kGrokPlaceholderKey = "vantrel-local-grok";

bool holds_table(const TomlTable& parent, std::string_view key) {
  const TomlKind kind = parent.kind(key);
  return kind == TomlKind::table || kind == TomlKind::inline_table;
}

// The tables under `parent` that `mine` picks, in table order.
template <typename Pick>
std::vector<std::string> tables_where(TomlTable parent, Pick mine) {
  std::vector<std::string> names;
  for (auto& key : parent.keys()) {
    if (!holds_table(parent, key)) continue;
    if (mine(*parent.ensure_table(key))) names.push_back(std::move(key));
  }
  return names;
}

}  // namespace

Result<std::string> render_kimi_catalog(std::string_view text,
                                        std::span<const config::CatalogEntry> catalog,
                                        const config::CatalogEntry& default_entry) {
  auto doc = VANTREL_TRY(TomlDocument::parse(text));
  auto root = doc.root();
  VANTREL_TRY_VOID(root.set_string("default_model", default_entry.id));

  // The renderer's `models.vantrel` and every table of an earlier catalog.
  auto models = VANTREL_TRY(table(root, "models"));
  const auto ours = tables_where(
      models, [](const TomlTable& model) { return model.get_string("provider") == kProviderKey; });
  for (const auto& name : ours) models.remove(name);
  // Removing the last sub-table of a `models` that has no header of its own
  // removes `models` too: reach it again.
  if (!ours.empty()) models = VANTREL_TRY(table(root, "models"));

  for (const auto& entry : catalog) {
    if (models.kind(entry.id) != TomlKind::missing) {
      return failf("Kimi model ID conflicts with an existing model: {}", entry.id);
    }
    auto model = VANTREL_TRY(table(models, entry.id));
    VANTREL_TRY_VOID(model.set_string("provider", kProviderKey));
    VANTREL_TRY_VOID(model.set_string("model", entry.id));
    VANTREL_TRY_VOID(model.set_integer("max_context_size", 128000));
  }
  return doc.render();
}

Result<std::string> render_grok_catalog(std::string_view text,
                                        std::span<const config::CatalogEntry> catalog,
                                        const config::CatalogEntry& default_entry) {
  auto doc = VANTREL_TRY(TomlDocument::parse(text));
  auto root = doc.root();

  // The renderer's own model table is the template of every catalog entry.
  std::optional<ownership::TomlSnapshot> templ;
  std::optional<std::string> templ_base_url;
  if (holds_table(root, "model")) {
    auto model_tables = *root.ensure_table("model");
    templ = model_tables.snapshot(kProviderKey);
    if (templ) templ_base_url = model_tables.ensure_table(kProviderKey)->get_string("base_url");
  }

  auto models = VANTREL_TRY(table(root, "models"));
  VANTREL_TRY_VOID(models.set_string("default", default_entry.id));

  // The renderer's table and those of an earlier catalog for the same
  // gateway address; tables that point at another address stay.
  auto model_tables = VANTREL_TRY(table(root, "model"));
  const auto ours = tables_where(model_tables, [&](const TomlTable& model) {
    return model.get_string("api_key") == kGrokPlaceholderKey &&
           model.get_string("base_url") == templ_base_url;
  });
  for (const auto& name : ours) model_tables.remove(name);
  // Removing the last sub-table of a `model` that has no header of its own
  // removes `model` too: reach it again.
  if (!ours.empty()) model_tables = VANTREL_TRY(table(root, "model"));

  for (const auto& entry : catalog) {
    if (model_tables.kind(entry.id) != TomlKind::missing) {
      return failf("Grok model ID conflicts with an existing model: {}", entry.id);
    }
    if (!templ) return fail("Invalid Grok model configuration");
    auto model = VANTREL_TRY(model_tables.insert_copy(entry.id, *templ));
    VANTREL_TRY_VOID(model.set_string("name", entry.name));
    VANTREL_TRY_VOID(model.set_string("model", entry.id));
  }
  return doc.render();
}

}  // namespace vantrel::agent_adapters
