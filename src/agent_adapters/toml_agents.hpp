#pragma once
// The renderers of the two agents that keep TOML files, Kimi and Grok. Both
// edit the user's document in place: every comment, blank line, key and
// table they do not set stays as it was, and a value they set keeps its
// key's place. Pure functions: no file is read or written.

#include <span>
#include <string>
#include <string_view>

#include "agent_adapters/render_values.hpp"
#include "common/error.hpp"
#include "config/agent_records.hpp"
#include "ownership/toml_document.hpp"

namespace vantrel::agent_adapters {

// An agent's TOML file as a document to render into: a blank text is an
// empty document; a text that is not TOML fails with "Invalid TOML
// configuration", the reader's error beneath it.
Result<ownership::TomlDocument> read_toml_config(std::string_view text);

// Kimi: `default_model`, the provider `providers.vantrel` with its
// `custom_headers`, and the model `models.vantrel`. Fails with "Invalid
// table: {}" where one of those tables holds another kind of value.
Result<void> render_kimi(ownership::TomlDocument& doc, const RenderValues& values);
// Grok: `models.default` and the model `model.vantrel`.
Result<void> render_grok(ownership::TomlDocument& doc, const RenderValues& values);

// The same from the file's text to its new text.
Result<std::string> render_kimi(std::string_view text, const RenderValues& values);
Result<std::string> render_grok(std::string_view text, const RenderValues& values);

// The catalog step on a rendered Kimi text: `default_model` names the
// default entry, the gateway's model tables (any under `models` whose
// `provider` is "vantrel") are replaced by one table per catalog entry.
// Fails, with the text unchanged, when an entry's id is taken by another
// model ("Kimi model ID conflicts with an existing model: {}").
Result<std::string> render_kimi_catalog(std::string_view text,
                                        std::span<const config::CatalogEntry> catalog,
                                        const config::CatalogEntry& default_entry);
// The catalog step on a rendered Grok text: `models.default` names the
// default entry; the model tables of this gateway address under `model`
// are replaced by one copy of `model.vantrel` per catalog entry.
Result<std::string> render_grok_catalog(std::string_view text,
                                        std::span<const config::CatalogEntry> catalog,
                                        const config::CatalogEntry& default_entry);

}  // namespace vantrel::agent_adapters
