/*
 * Builds the agent rows for the dashboard and finds or opens the configuration files behind them.
 * `detect` makes the rows: codex and claude have their model parsed here from their own file,
 * while the other agents go through `detect_executable` and the adapter tables.
 * `detected_agents_with_selection` then refines those rows with ownership and catalog data, so
 * `connected` means nothing before that pass. Failed reads and parses end as empty text or an
 * empty optional, which lets one broken agent file leave the rest of the list intact. The
 * functions share no state of their own; each call looks up the home directory and the files
 * again.
 */
#include "agents/detect.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "agent_adapters/binding.hpp"
#include "agent_adapters/paths.hpp"
#include "agents/legacy.hpp"
#include "agents/restore.hpp"
#include "agents/user_path.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "custom_agents/custom_agents.hpp"
#include "ownership/journal.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"

namespace vantrel::agents {
namespace {

namespace fs = std::filesystem;

// The executable is kept apart from the id because the two can differ: the row "cursor" is found
// by searching for "cursor-agent".
struct BuiltIn {
  std::string_view id;
  std::string_view name;
  std::string_view executable;
};

// The adapter agents in list order, after codex and claude.
constexpr BuiltIn kAdapterAgents[] = {
    {"gemini", "Gemini", "gemini"},
    {"grok", "Grok Build", "grok"},
    {"openclaw", "OpenClaw", "openclaw"},
    {"hermes", "Hermes", "hermes"},
    {"opencode", "OpenCode", "opencode"},
    {"cursor", "Cursor", "cursor-agent"},
    {"kimi", "Kimi", "kimi"},
    {"omp", "OMP", "omp"},
};

// The whole file as text; empty when it is missing or unreadable.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  // For an empty file this insertion sets the fail bit on `text`, not on `in`, so the result is
  // still an ordinary empty string.
  text << in.rdbuf();
  return in.bad() ? std::string() : std::move(text).str();
}

// Reads the top-level `model` key. Both toml++ build modes end the same way: a parse error gives
// no model, whether it arrives as an exception or as a failed result.
std::optional<std::string> codex_model(const std::string& text) {
  try {
#if TOML_EXCEPTIONS
    toml::table document = toml::parse(text);
#else
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) return std::nullopt;
    toml::table document = std::move(parsed).table();
#endif
    // `value_exact` does no conversion, so `model = 5` counts as no model, just like a missing
    // key.
    return document["model"].value_exact<std::string>();
  } catch (const std::exception&) {  // toml::parse_error among them
    return std::nullopt;
  }
}

// Reads `env.ANTHROPIC_MODEL`. Each level is checked before the next is entered, so invalid JSON,
// a root that is not an object or a missing `env` all give no model.
std::optional<std::string> claude_model(const std::string& text) {
  auto document = json::parse(text);
  if (!document || !document->is_object()) return std::nullopt;
  const json::bj::value* env = json::find(document->get_object(), "env");
  if (!env || !env->is_object()) return std::nullopt;
  auto model = json::find_string(env->get_object(), "ANTHROPIC_MODEL");
  if (!model) return std::nullopt;
  // The result needs its own string because `document` is destroyed on return.
  return std::string(*model);
}

// Codex and Claude Code: installed with their file alone, and the model read
// straight from it.
AgentStatus file_agent(std::string_view id, std::string_view name, std::string_view detail,
                       const fs::path& file,
                       std::optional<std::string> (*model)(const std::string&)) {
  AgentStatus row;
  row.id = id;
  row.name = name;
  row.command = id;
  row.detail = detail;
  row.executable_path = executable_path(id);
  std::error_code ec;
  // Either sign is enough: a settings file without an executable on the search path still counts.
  // With the `error_code` overload, a failed lookup reads as "not there" instead of throwing.
  row.installed = fs::exists(file, ec) || row.executable_path.has_value();
  row.config_path = display_home(file);
  // This is the model id exactly as the file spells it; only `detected_agents_with_selection`
  // turns it into a binding.
  row.route_id = model(read_text(file));
  row.can_connect = true;
  return row;
}

std::string joined_for_display(const std::vector<fs::path>& paths) {
  std::string text;
  for (const fs::path& path : paths) {
    if (!text.empty()) text += ", ";
    text += display_home(path);
  }
  return text;
}

}  // namespace

// The keys are written by hand in the order of the struct's fields, so a field added to
// `AgentStatus` reaches the JSON only when it is added here too.
void write_value(json::Out& out, const AgentStatus& value) {
  out.begin_object();
  out.key("args");
  write_value(out, value.args);
  out.key("injection");
  write_value(out, value.injection);
  out.key("icon");
  write_value(out, value.icon);
  out.key("id").str(value.id);
  out.key("name").str(value.name);
  out.key("installed").boolean(value.installed);
  out.key("connected").boolean(value.connected);
  out.key("config_path").str(value.config_path);
  out.key("detail").str(value.detail);
  out.key("route_id");
  write_value(out, value.route_id);
  out.key("command").str(value.command);
  out.key("executable_path");
  write_value(out, value.executable_path);
  out.key("custom").boolean(value.custom);
  out.key("can_connect").boolean(value.can_connect);
  out.key("connection_note");
  write_value(out, value.connection_note);
  out.end_object();
}

std::string to_json(const AgentStatus& value) {
  std::string text;
  json::Out out(text);
  write_value(out, value);
  return text;
}

std::string display_home(const fs::path& path) {
  const fs::path home = platform::home_dir();
  // An empty prefix matches every path, so without a known home the path is shown in full.
  if (!home.empty()) {
    const auto home_parts = platform::components(home);
    const auto parts = platform::components(path);
    // Whole components are compared, not characters: with home "/home/u",
    // "/home/u/.codex/config.toml" becomes "~/.codex/config.toml", but "/home/u2/x" stays as it
    // is. The size check must come first, since this form of `std::equal` would read past the end
    // of a shorter `parts`.
    if (parts.size() >= home_parts.size() &&
        std::equal(home_parts.begin(), home_parts.end(), parts.begin())) {
      std::string rest;
      for (std::size_t i = home_parts.size(); i < parts.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += parts[i];
      }
      return utf8::lossy("~/" + rest);
    }
  }
  return utf8::lossy(path.native());
}

std::vector<fs::path> configuration_paths(std::string_view id) {
  const fs::path home = platform::home_dir();
  if (id == "claude") return {home / ".claude" / "settings.json"};
  if (id == "codex") return {home / ".codex" / "config.toml"};
  return agent_adapters::paths(id, home);
}

bool built_in_file(const fs::path& path) {
  // Every built-in agent, FastClaw and Cursor included.
  constexpr std::string_view kBuiltIn[] = {"codex", "claude",   "gemini",   "grok",
                                           "kimi",  "openclaw", "opencode", "hermes",
                                           "omp",   "fastclaw", "cursor"};
  const fs::path home = platform::home_dir();
  for (std::string_view id : kBuiltIn) {
    const std::vector<fs::path> files = id == "claude" || id == "codex"
                                            ? config_paths(id, home)
                                            : agent_adapters::possible_paths(id, home);
    for (const fs::path& file : files) {
      std::error_code ec;
      // Canonicalising fails for a file that does not exist, and the plain path is then compared,
      // so a built-in agent's file is recognised even before it is created.
      const fs::path canonical = fs::canonical(file, ec);
      if (platform::same_path(ec ? file : canonical, path)) return true;
    }
  }
  return false;
}

AgentStatus detect_executable(std::string_view id, std::string_view name,
                              std::string_view executable, bool custom) {
  const fs::path home = platform::home_dir();
  AgentStatus row;
  row.id = id;
  row.name = name;
  row.command = executable;
  row.executable_path = executable_path(executable);
  row.installed = row.executable_path.has_value();
  row.config_path = joined_for_display(agent_adapters::paths(id, home));
  row.route_id = agent_adapters::binding(id, home);
  row.custom = custom;
  row.can_connect = agent_adapters::supported(id);
  if (id == "cursor") {
    row.detail = kCursorNote;
    row.connection_note = std::string(kCursorNote);
  } else {
    row.detail = executable;
  }
  return row;
}

std::vector<AgentStatus> detect(const std::vector<config::CustomAgent>& custom_agents) {
  const fs::path home = platform::home_dir();
  std::vector<AgentStatus> rows;
  // The 2 stands for codex and claude, which are not in `kAdapterAgents`.
  rows.reserve(2 + std::size(kAdapterAgents) + custom_agents.size());
  rows.push_back(file_agent("codex", "Codex", "OpenAI Responses API",
                            home / ".codex" / "config.toml", codex_model));
  rows.push_back(file_agent("claude", "Claude Code", "Anthropic Messages API",
                            home / ".claude" / "settings.json", claude_model));
  for (const BuiltIn& agent : kAdapterAgents) {
    rows.push_back(detect_executable(agent.id, agent.name, agent.executable, false));
  }
  for (const config::CustomAgent& agent : custom_agents) {
    AgentStatus row = detect_executable(agent.id, agent.name, agent.command, true);
    row.icon = agent.icon;
    row.args = agent.args;
    row.injection = agent.injection;
    // Replaces the adapter paths that `detect_executable` filled in with the saved path; an
    // injection's path, when there is one, takes precedence over both.
    row.config_path = agent.config_path.value_or("");
    if (agent.injection) {
      row.config_path = agent.injection->path;
      // Resolving serves only as a test here. The row keeps the path as the user configured it,
      // and an injection that does not resolve stays listed but cannot be connected.
      row.can_connect = custom_agents::resolve(*agent.injection, home).has_value();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<AgentStatus> detected_agents_with_selection(const config::AppConfig& config) {
  const fs::path home = platform::home_dir();
  std::vector<AgentStatus> rows = detect(config.custom_agents);
  for (AgentStatus& row : rows) {
    if (!row.injection) {
      row.connected = owned_by(row.id, config.port, config.custom_agents);
    } else {
      auto resolved = custom_agents::resolve(*row.injection, home);
      // An injection that does not resolve counts as not connected, and its error is dropped.
      row.connected = resolved && ownership::owns(*resolved, config.port);
    }
    // A model named by the agent's files wins over the saved selection, even when the catalog has
    // no entry for it; the id then stays unmapped.
    if (row.route_id) {
      if (auto catalog = config.agent_catalogs.find(row.id);
          catalog != config.agent_catalogs.end()) {
        for (const config::CatalogEntry& entry : catalog->second) {
          if (entry.id == *row.route_id) {
            // For example, a file naming "m1" with a catalog entry of id "m1" and binding
            // "model/7" gives "model/7". The loop must stop here, because `route_id` now holds a
            // binding and later entries would be compared with that instead of the id.
            row.route_id = entry.binding;
            break;
          }
        }
      }
    } else if (auto saved = config.agent_selections.find(row.id);
               saved != config.agent_selections.end()) {
      row.route_id = saved->second;
    }
  }
  return rows;
}

Result<fs::path> configuration_file(std::string_view id, std::size_t index,
                                    const std::vector<config::CustomAgent>& custom_agents) {
  const std::vector<AgentStatus> rows = detect(custom_agents);
  if (std::none_of(rows.begin(), rows.end(),
                   [&](const AgentStatus& row) { return row.id == id; })) {
    return fail(std::string(kUnknownAgent));
  }
  std::vector<fs::path> paths;
  auto custom = std::find_if(custom_agents.begin(), custom_agents.end(),
                             [&](const config::CustomAgent& agent) { return agent.id == id; });
  if (custom != custom_agents.end() && custom->injection) {
    // An injection has exactly one file, so only index 0 can succeed for such an agent.
    paths.push_back(VANTREL_TRY(custom_agents::resolve(*custom->injection, platform::home_dir())));
  } else {
    paths = configuration_paths(id);
  }
  if (index >= paths.size()) return fail(std::string(kConfigurationFileUnavailable));
  std::error_code ec;
  // Symbolic links are followed; a directory, or a path that cannot be examined, is reported as
  // missing too.
  if (!fs::is_regular_file(paths[index], ec)) return fail(std::string(kConfigurationFileMissing));
  return paths[index];
}

Result<void> open_config_file(const fs::path& path) {
  if (platform::extension(path) == "db") return platform::reveal_file(path);
  // Two failures are kept apart: an error from the call is passed on with its own message, while a
  // plain false gets the fixed one below.
  bool opened = VANTREL_TRY(platform::open_text_file(path));
  if (!opened) return fail(std::string(kCouldNotOpenConfigurationFile));
  return {};
}

}  // namespace vantrel::agents
