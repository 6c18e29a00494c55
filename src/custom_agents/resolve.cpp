/*
 * Turns an injection's path text into a checked path that may be rewritten. The checks run from
 * the text outwards: its form, then the template's extensions and APIs, then the reserved places,
 * and last the file itself. The reserved test runs twice, on the expanded path and on the
 * link-free one, since a harmless name can lead to a reserved file.
 */
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/utf8.hpp"
#include "custom_agents/custom_agents.hpp"
#include "platform/paths.hpp"

namespace vantrel::custom_agents {

namespace fs = std::filesystem;

namespace {

struct Template {
  std::string_view name;
  std::vector<std::string_view> extensions;
  bool messages;  // accepts the "messages" api besides "chat_completions"
};

const Template kTemplates[] = {
    {"hermes", {"yaml", "yml"}, false},
    {"kilo", {"json", "jsonc"}, true},
    {"opencode", {"json", "jsonc"}, true},
    {"openclaw", {"json", "jsonc"}, true},
    {"grok", {"toml"}, true},
    {"kimi", {"toml"}, true},
};

// Names our own side files carry: a user's file with such a name would be
// overwritten or deleted by our journal, backup or atomic write.
bool reserved_name(const fs::path& path) {
  // Suffixes such as ".tmp" matter mainly for link targets, as the extension check has already
  // refused them on the path the user typed.
  const auto name = platform::file_name(path);
  if (!name) return false;
  constexpr std::string_view kSuffixes[] = {".vantrel-owner.json", "vantrel-backup.json",
                                            ".vantrel.bak", ".tmp"};
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes),
                     [&](std::string_view suffix) { return name->ends_with(suffix); });
}

// Compares whole components, so "/home/u/.vantrel2/a.json" is not under "/home/u/.vantrel". An
// empty prefix matches nothing; otherwise it would match every path.
bool has_prefix(const fs::path& path, const fs::path& prefix) {
  const auto p = platform::components(path);
  const auto q = platform::components(prefix);
  return !q.empty() && p.size() >= q.size() && std::equal(q.begin(), q.end(), p.begin());
}

// Whether `path` lies in our data directory, by its name or, through links,
// by where it really is.
bool inside_data_dir(const fs::path& path, const fs::path& home) {
  if (home.empty()) return false;
  const fs::path data = home / ".vantrel";
  if (has_prefix(path, data)) return true;
  std::error_code ec;
  // The weak form also accepts a file that does not exist yet: it resolves the leading part that
  // does. With "~/link" pointing to the data directory, a missing "~/link/a.json" is still
  // recognised.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path real_data = fs::weakly_canonical(data, ec);
  return !ec && has_prefix(real, real_data);
}

bool reserved(const fs::path& path, const fs::path& home) {
  return reserved_name(path) || inside_data_dir(path, home);
}

}  // namespace

Result<fs::path> resolve(const Injection& injection, const fs::path& home) {
  const std::string_view p = utf8::trim(injection.path);
  // Only "~/" is expanded. A lone "~" or "~user/a.json" stays relative and is refused by the
  // absolute check below.
  fs::path candidate =
      p.size() > 1 && p.starts_with("~/") ? home / fs::path(p.substr(2)) : fs::path(p);

  const auto parts = platform::components(candidate);
  const bool dotdot = std::find(parts.begin(), parts.end(), "..") != parts.end();
  if (!candidate.is_absolute() || dotdot || p.find('\0') != std::string_view::npos) {
    return fail(std::string(kUseAbsolutePath));
  }

  std::string ext = platform::extension(candidate).value_or("");
  // An unreadable extension is treated as none, which no template lists, so it ends in the
  // extension message.
  if (!utf8::valid(ext)) ext.clear();
  const Template* templ = nullptr;
  for (const Template& t : kTemplates) {
    if (t.name == injection.templ) templ = &t;
  }
  if (!templ || std::find(templ->extensions.begin(), templ->extensions.end(), ext) ==
                    templ->extensions.end()) {
    return fail(std::string(kExtensionMismatch));
  }
  if (injection.api != "chat_completions" && !(injection.api == "messages" && templ->messages)) {
    return fail(std::string(kUnsupportedApi));
  }
  if (reserved(candidate, home)) return fail(std::string(kReservedPath));

  struct stat status {};
  // fs::canonical needs an existing file, so a path that cannot be examined is returned in its
  // expanded form.
  if (::stat(candidate.c_str(), &status) != 0) return candidate;
  std::error_code ec;
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return fail(ec.message());
  if (reserved(real, home)) return fail(std::string(kReservedPath));
  return real;
}

std::string_view render_template(std::string_view templ) {
  return templ == "kilo" ? "opencode" : templ;
}

}  // namespace vantrel::custom_agents
