/*
 * Points one agent at the gateway on a local port, choosing the way by the agent's id: custom
 * agents first, then the adapters that take a whole catalog, then Codex and Claude, and last a
 * plain adapter connect with a single model. Codex and Claude share one sequence: make the parent
 * directory, migrate, then build and write the new text inside with_legacy_backup. Their files are
 * therefore read only after the migration has succeeded.
 */
#include "agents/connect.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "agent_adapters/codex_config.hpp"
#include "agent_adapters/connect.hpp"
#include "agent_catalog/agent_catalog.hpp"
#include "agents/detect.hpp"
#include "agents/legacy.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "custom_agents/custom_agents.hpp"
#include "ownership/file_io.hpp"
#include "ownership/journal.hpp"
#include "platform/paths.hpp"

namespace vantrel::agents {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kProtocol = "chat_completions";

// The result points into the caller's catalog and lasts only as long as that storage; null means
// that no entry has this binding.
const Entry* find_binding(std::span<const Entry> catalog, std::string_view binding) {
  auto it = std::find_if(catalog.begin(), catalog.end(),
                         [&](const Entry& e) { return e.binding == binding; });
  return it == catalog.end() ? nullptr : &*it;
}

// The agents whose adapter takes the binding and the whole catalog; an id left out here, other
// than a custom agent, "codex" or "claude", is connected with one model and no catalog.
bool adapter_with_catalog(std::string_view agent) {
  constexpr std::string_view kAgents[] = {"omp", "kimi", "grok", "hermes", "opencode", "openclaw"};
  return std::find(std::begin(kAgents), std::end(kAgents), agent) != std::end(kAgents);
}

// A file we are about to rewrite, as its current text; unreadable counts as
// none.
std::string text_or_empty(const fs::path& path) {
  auto bytes = ownership::detail::read_if_exists(path);
  return bytes && *bytes ? **bytes : std::string();
}

// Keeps a missing file (nullopt) apart from an empty one (""), which text_or_empty does not;
// ownership::apply is given this form as the state before the write.
std::optional<std::string> text_or_absent(const fs::path& path) {
  auto bytes = ownership::detail::read_if_exists(path);
  return bytes ? *bytes : std::nullopt;
}

// Claude Code's settings as the connector leaves them: the user's members
// with ours set (strict JSON; anything else is refused).
Result<std::string> claude_settings(std::string_view text, std::uint16_t port, const Entry& entry,
                                    std::span<const Entry> catalog) {
  // Starting from an empty object lets a blank or missing settings file go through the same steps
  // as a filled one.
  bj::value document = bj::object();
  if (!utf8::trim(text).empty()) {
    document = VANTREL_TRY(with_context(json::parse(text), "parse existing Claude settings.json"));
    if (!document.is_object()) return fail("Claude settings must be a JSON object");
  }
  bj::object& root = document.as_object();
  root["model"] = entry.id;

  bj::array options;
  for (const Entry& e : catalog) {
    // An entry whose name is only white space is labelled with its id, so the picker shows no
    // blank line.
    const bool blank = utf8::trim(e.name).empty();
    options.emplace_back(bj::object{{"behavesAs", "claude-sonnet-4-6"},
                                    {"description", fmt::format("Vantrel \u00b7 {}", e.id)},
                                    {"label", blank ? e.id : e.name},
                                    {"model", e.id}});
  }
  root["modelPicker"] =
      bj::object{{"options", std::move(options)}, {"replaceBuiltInOptions", true}};

  // A missing `env` is created, but one of another type is refused, so a user's value is not
  // replaced. `env` and `vars` refer into `root`: add no member to `root` after this point, since
  // growing the object can invalidate them.
  if (!root.contains("env")) root["env"] = bj::object();
  bj::value& env = root["env"];
  if (!env.is_object()) return fail("Claude settings env must be a JSON object");
  const std::string model = agent_catalog::wire_id(entry.id);
  bj::object& vars = env.as_object();
  vars["ANTHROPIC_BASE_URL"] = fmt::format("http://127.0.0.1:{}", port);
  vars["ANTHROPIC_AUTH_TOKEN"] = "vantrel-local-claude";
  // Every model variable gets the same id, so the default for each model family leads to the
  // selected entry too.
  for (const char* key :
       {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
        "ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"}) {
    vars[key] = model;
  }
  return json::write_pretty(document);
}

}  // namespace

// The order of the tests matters: a custom agent is matched first and its branch always returns,
// so its id would hide a built-in agent of the same name. validate_custom's "custom-" prefix keeps
// the two apart.
Result<void> inject_agent(std::span<const config::CustomAgent> custom_agents,
                          std::string_view agent, std::uint16_t port, std::string_view binding,
                          std::span<const Entry> catalog) {
  auto custom = std::find_if(custom_agents.begin(), custom_agents.end(),
                             [&](const config::CustomAgent& c) { return c.id == agent; });
  if (custom != custom_agents.end()) {
    // Without injection settings there is no file to write, so the user has to configure such an
    // agent by hand.
    if (!custom->injection) return fail("Custom agent requires manual configuration");
    const Entry* entry = find_binding(catalog, binding);
    if (!entry) return fail(std::string(kDefaultModelRequired));
    const fs::path home = platform::home_dir();
    if (home.empty()) return fail(std::string(kNoHome));
    // Checked again here, not only when the agent was saved: a built-in
    // agent's alternative file may not have existed then.
    if (auto file = custom_agents::resolve(*custom->injection, home);
        file && built_in_file(*file)) {
      return fail(std::string(kPathManagedElsewhere));
    }
    return custom_agents::connect(*custom->injection, home, port, entry->id, agent);
  }
  // The binding goes on unresolved together with a copy of the catalog, so finding the default
  // entry is left to the adapter.
  if (adapter_with_catalog(agent)) {
    return agent_adapters::connect_options(agent, port, binding, kProtocol, platform::home_dir(),
                                           std::vector<Entry>(catalog.begin(), catalog.end()));
  }
  if (agent == "codex" || agent == "claude") {
    const fs::path home = platform::home_dir();
    if (home.empty()) return fail(std::string(kNoHome));
    if (agent == "codex") return connect_codex_catalog(port, binding, catalog, home);
    return connect_claude_catalog_at(port, binding, catalog, home / ".claude" / "settings.json");
  }
  // The remaining agents take no catalog, so the binding is resolved here and only the entry's
  // public id is passed on.
  const Entry* entry = find_binding(catalog, binding);
  if (!entry) return fail(std::string(kDefaultModelRequired));
  return connect(agent, port, entry->id, kProtocol);
}

// Passes nullopt rather than an empty list as the catalog; the third argument is then a model id,
// where inject_agent's catalog call passes a binding.
Result<void> connect(std::string_view agent, std::uint16_t port, std::string_view model,
                     std::string_view protocol) {
  return agent_adapters::connect_options(agent, port, model, protocol, platform::home_dir(),
                                         std::nullopt);
}

// Builds the model list written beside Codex's config.toml. Only the description, display name,
// priority and slug vary by entry; the other members are fixed.
std::string codex_catalog_text(std::span<const Entry> catalog) {
  bj::array models;
  std::int64_t priority = 0;
  for (const Entry& entry : catalog) {
    bj::object m;
    m["apply_patch_tool_type"] = "freeform";
    m["base_instructions"] =
        "You are a coding assistant. Use the available tools to complete the user's task.";
    m["context_window"] = nullptr;
    m["default_reasoning_level"] = "medium";
    m["default_verbosity"] = nullptr;
    m["description"] = fmt::format("Vantrel \u00b7 {}", entry.binding);
    m["display_name"] = entry.name;
    m["effective_context_window_percent"] = 95;
    m["experimental_supported_tools"] = bj::array();
    m["input_modalities"] = bj::array{"text", "image"};
    // Counts up from 0 in catalog order, so three entries get 0, 1 and 2 and a reordered catalog
    // changes the file.
    m["priority"] = priority++;
    m["shell_type"] = "unified_exec";
    m["slug"] = entry.id;
    m["support_verbosity"] = false;
    m["supported_in_api"] = true;
    m["supported_reasoning_levels"] = bj::array();
    m["supports_reasoning_effort_updates"] = false;
    m["supports_reasoning_summaries"] = false;
    m["supports_search_tool"] = false;
    m["truncation_policy"] = bj::object{{"limit", 10000}, {"mode", "tokens"}};
    m["use_responses_lite"] = false;
    m["visibility"] = "list";
    models.emplace_back(std::move(m));
  }
  return json::write_pretty(bj::object{{"models", std::move(models)}});
}

// Writes two files that belong together: edit_codex_config is given the path of the model list, so
// both go through one ownership::apply call.
Result<void> connect_codex_catalog(std::uint16_t port, std::string_view binding,
                                   std::span<const Entry> catalog, const fs::path& home) {
  const fs::path config = home / ".codex" / "config.toml";
  const fs::path models = home / ".codex" / "vantrel-models.json";
  VANTREL_TRY_VOID(ensure_parent(config));
  VANTREL_TRY_VOID(migrate_before_connect(config, port));
  return with_legacy_backup(config, [&]() -> Result<void> {
    // A failed edit returns from the lambda before ownership::apply, so neither file is written by
    // this step.
    const std::string edited = VANTREL_TRY(
        agent_adapters::edit_codex_config(text_or_empty(config), port, binding, catalog, models));
    const std::string catalog_text = codex_catalog_text(catalog);
    // The three lists are matched by position, config first and model list second; a file added to
    // one must be added to all at the same place.
    return ownership::apply({config, models}, port,
                            {text_or_absent(config), text_or_absent(models)},
                            {edited, catalog_text});
  });
}

Result<void> connect_claude_catalog_at(std::uint16_t port, std::string_view binding,
                                       std::span<const Entry> catalog, const fs::path& settings) {
  // Looked up first, so an unknown binding fails before a directory is made or a migration run.
  const Entry* entry = find_binding(catalog, binding);
  if (!entry) return fail(std::string(kDefaultModelRequired));
  VANTREL_TRY_VOID(ensure_parent(settings));
  VANTREL_TRY_VOID(migrate_before_connect(settings, port));
  // The lambda runs within this call, so capturing `entry` and the arguments by reference is
  // sound; refused settings return their error before inject_owned is reached.
  return with_legacy_backup(settings, [&]() -> Result<void> {
    const std::string text =
        VANTREL_TRY(claude_settings(text_or_empty(settings), port, *entry, catalog));
    return inject_owned(settings, port, text);
  });
}

Result<void> validate_custom(const config::CustomAgent& agent) {
  if (utf8::trim(agent.name).empty() || utf8::trim(agent.command).empty()) {
    return fail("Agent name and executable are required");
  }
  // Keeps custom ids clear of built-in ones such as "codex", which inject_agent would otherwise
  // treat as the custom agent.
  if (!agent.id.starts_with("custom-")) return fail("Invalid custom agent ID");
  // Resolved only for its error, the path itself being dropped; an agent without injection
  // settings passes, though inject_agent will refuse to connect it.
  if (agent.injection) VANTREL_TRY(custom_agents::resolve(*agent.injection, platform::home_dir()));
  return {};
}

}  // namespace vantrel::agents
