/*
 * Works out which configuration file and format belong to a user's agent. The command's executable
 * name is matched first, and the configuration file's name only when that finds nothing. The path
 * then comes from the user's text or, when that is blank, from the matched row's default. The
 * outcome is tried through resolve before it is handed back, so an unusable injection is reported
 * at once.
 */
#include <sys/stat.h>

#include "common/utf8.hpp"
#include "custom_agents/custom_agents.hpp"
#include "platform/paths.hpp"

namespace vantrel::custom_agents {

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string_view executable;
  std::string_view templ;
  std::string_view default_path;
};

const Row kByExecutable[] = {
    {"hermes", "hermes", "~/.hermes/config.yaml"},
    {"kilo", "kilo", "~/.config/kilo/kilo.jsonc"},
    {"grok", "grok", "~/.grok/config.toml"},
    {"kimi", "kimi", "~/.kimi/config.toml"},
    {"opencode", "opencode", "~/.config/opencode/opencode.json"},
    {"openclaw", "openclaw", "~/.openclaw/openclaw.json"},
};

const std::pair<std::string_view, std::string_view> kByFileName[] = {
    {"kilo.json", "kilo"},          {"kilo.jsonc", "kilo"},        {"opencode.json", "opencode"},
    {"opencode.jsonc", "opencode"}, {"openclaw.json", "openclaw"},
};

// A missing or non-UTF-8 name becomes "", which equals no table entry, so such input ends up as
// unknown instead of as an error.
std::string utf8_file_name(std::string_view text) {
  std::string name = platform::file_name(fs::path(text)).value_or("");
  return utf8::valid(name) ? name : std::string();
}

// The executable's name as the table knows it: "Kimi.exe" -> "kimi". Only
// the lower-case ".exe" is dropped, before the name is lowered.
std::string executable_name(std::string_view command) {
  std::string name = utf8_file_name(utf8::trim(command));
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// `tilde_path` must begin with "~/": its first two characters are cut off unchecked. stat follows
// links, so a dangling link counts as absent.
bool exists_under(const fs::path& home, std::string_view tilde_path) {
  struct stat status {};
  return ::stat((home / fs::path(tilde_path.substr(2))).c_str(), &status) == 0;
}

// kilo and opencode read either "x.json" or "x.jsonc": take the one that
// exists, the default when neither does.
std::string pick_existing(const fs::path& home, std::string_view default_path) {
  // "kilo.jsonc" is cut back to "kilo.json", while "opencode.json" grows to "opencode.jsonc".
  std::string alternative(default_path);
  if (alternative.ends_with("jsonc")) {
    while (alternative.ends_with('c')) alternative.pop_back();
  } else {
    alternative += 'c';
  }
  if (exists_under(home, default_path)) return std::string(default_path);
  if (exists_under(home, alternative)) return alternative;
  return std::string(default_path);
}

}  // namespace

Result<std::optional<Injection>> infer(std::string_view command, std::string_view config_path,
                                       const fs::path& home) {
  const std::string name = executable_name(command);
  const std::string_view cfg = utf8::trim(config_path);
  const std::string cfg_name = utf8_file_name(cfg);

  std::string_view templ;
  std::string_view default_path;
  for (const Row& row : kByExecutable) {
    if (row.executable == name) {
      templ = row.templ;
      default_path = row.default_path;
    }
  }
  // A match by file name implies that `cfg` is not empty, so the still empty `default_path` is not
  // read below.
  if (templ.empty()) {
    for (const auto& [file, t] : kByFileName) {
      if (file == cfg_name) templ = t;
    }
  }
  if (templ.empty()) return std::optional<Injection>();

  std::string path;
  if (!cfg.empty()) {
    path = std::string(cfg);
  } else if (templ == "kilo" || templ == "opencode") {
    path = pick_existing(home, default_path);
  } else {
    path = std::string(default_path);
  }
  Injection injection{
      .templ = std::string(templ), .path = std::move(path), .api = "chat_completions"};
  // Only success matters here; the resolved path is dropped and the "~/" form kept. The command
  // "hermes" with "~/opencode.json" picks the hermes template, which takes only yaml and yml, and
  // so fails here.
  VANTREL_TRY(resolve(injection, home));
  return std::optional<Injection>(std::move(injection));
}

}  // namespace vantrel::custom_agents
