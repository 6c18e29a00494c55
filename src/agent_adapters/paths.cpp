/*
 * Maps an agent id and a home directory to that agent's configuration files. Environment variables
 * are read only through config_override, which yields none unless `home` is the user's own, so
 * another home directory gives paths under itself. For kimi and opencode the files that exist
 * decide the result, so it can change between two calls once a file has been created or removed.
 */
#include "agent_adapters/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "ownership/file_io.hpp"
#include "platform/paths.hpp"

namespace vantrel::agent_adapters {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
// that cannot be examined.
bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A directory variable replaces the default directory; set to the empty
// text it counts as unset.
fs::path directory(const char* variable, const fs::path& home, std::string_view fallback) {
  if (auto value = config_override(variable, home); value && !value->empty())
    return fs::path(*value);
  return home / fallback;
}

}  // namespace

bool supported(std::string_view agent) {
  return agent == "omp" || agent == "grok" || agent == "kimi" || agent == "hermes" ||
         agent == "gemini" || agent == "openclaw" || agent == "opencode" || agent == "fastclaw";
}

std::optional<std::string> config_override(const char* name, const fs::path& home) {
  fs::path own = platform::home_dir();
  // An empty own home switches the overrides off too, since nothing then shows that `home` is the
  // user's.
  if (own.empty() || !platform::same_path(own, home)) return std::nullopt;
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<fs::path> paths(std::string_view agent, const fs::path& home) {
  if (agent == "omp") {
    fs::path d = directory("PI_CODING_AGENT_DIR", home, ".omp/agent");
    return {d / "models.yml", d / "config.yml"};
  }
  if (agent == "grok") return {directory("GROK_HOME", home, ".grok") / "config.toml"};
  if (agent == "kimi") {
    // `.kimi-code` wins when both files exist, `.kimi` is used only when it is the sole one, and
    // with neither the first is returned as the place for a new file.
    fs::path code = home / ".kimi-code/config.toml";
    if (file_exists(code)) return {code};
    fs::path old = home / ".kimi/config.toml";
    if (file_exists(old)) return {old};
    return {code};
  }
  if (agent == "hermes") return {directory("HERMES_HOME", home, ".hermes") / "config.yaml"};
  if (agent == "gemini") return {home / ".gemini/settings.json", home / ".gemini/.env"};
  if (agent == "cursor")
    return {directory("CURSOR_CONFIG_DIR", home, ".cursor") / "cli-config.json"};
  if (agent == "openclaw") {
    // Unlike a directory variable, a file variable set to the empty text is not skipped: it yields
    // an empty path, which connect_options and restore refuse.
    if (auto file = config_override("OPENCLAW_CONFIG_PATH", home)) return {fs::path(*file)};
    return {directory("OPENCLAW_STATE_DIR", home, ".openclaw") / "openclaw.json"};
  }
  if (agent == "opencode") {
    fs::path dir = directory("XDG_CONFIG_HOME", home, ".config") / "opencode";
    if (auto file = config_override("OPENCODE_CONFIG", home)) return {fs::path(*file)};
    // The .jsonc file is chosen only if it exists; otherwise the .json path is returned, present
    // or not.
    fs::path jsonc = dir / "opencode.jsonc";
    if (file_exists(jsonc)) return {jsonc};
    return {dir / "opencode.json"};
  }
  if (agent == "fastclaw") return {directory("FASTCLAW_HOME", home, ".fastclaw") / "fastclaw.db"};
  return {};
}

std::vector<fs::path> possible_paths(std::string_view agent, const fs::path& home) {
  if (agent == "kimi") return {home / ".kimi-code/config.toml", home / ".kimi/config.toml"};
  // With the file variable set the default directory plays no part, so the call falls through to
  // `paths` and its single file.
  if (agent == "opencode" && !config_override("OPENCODE_CONFIG", home)) {
    const fs::path dir = directory("XDG_CONFIG_HOME", home, ".config") / "opencode";
    return {dir / "opencode.jsonc", dir / "opencode.json"};
  }
  return paths(agent, home);
}

Result<std::optional<std::string>> read_optional(const fs::path& path) {
  return ownership::detail::read_if_exists(path);
}

// replace_extension supplies the dot: settings.json becomes settings.vantrel-backup.json.
fs::path backup_path(const fs::path& first) {
  fs::path out = first;
  out.replace_extension("vantrel-backup.json");
  return out;
}

}  // namespace vantrel::agent_adapters
