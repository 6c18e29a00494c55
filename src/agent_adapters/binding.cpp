/*
 * Reads an agent's own settings files to find which binding it uses by default, and reports it
 * only when the configured address is on local loopback. binding() gets the file list from
 * paths(), lookup() parses it by that agent's layout into a value and an address, and binding()
 * then checks the address. Apart from fastclaw, which its own adapter answers, a missing file, a
 * parse failure, an absent key and a foreign address all end as the same empty result.
 */
#include "agent_adapters/binding.hpp"

#include <boost/json/object.hpp>

#include "agent_adapters/paths.hpp"
#include "agent_adapters/render.hpp"
#include "common/utf8.hpp"
#include "fastclaw_adapter/fastclaw_adapter.hpp"
#include "ownership/toml_codec.hpp"

namespace vantrel::agent_adapters {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// The closing colon belongs to the match, so an address without an explicit port does not count,
// nor does one written with "localhost".
constexpr std::string_view kLoopback = "http://127.0.0.1:";

bool loopback(std::string_view address) {
  return address.size() >= 17 && address.starts_with(kLoopback);
}

// A failed read, an absent file and text that is not UTF-8 all give none, so the parsers see only
// valid UTF-8.
std::optional<std::string> read_text(const fs::path& file) {
  auto bytes = read_optional(file);
  if (!bytes || !*bytes || !utf8::valid(**bytes)) return std::nullopt;
  return std::move(**bytes);
}

// The string at a JSON pointer; none for a missing key or another type.
std::optional<std::string> string_at(const bj::value& doc, std::string_view pointer) {
  bj::error_code ec;
  const bj::value* found = doc.find_pointer(pointer, ec);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

// The string `key` of the object `doc` (one level, keys taken literally).
std::optional<std::string> member_string(const bj::value* doc, std::string_view key) {
  if (!doc || !doc->is_object()) return std::nullopt;
  const bj::value* found = doc->as_object().if_contains(key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->as_string());
}

// Takes null and returns null, so calls can be nested through levels that may be missing. The
// result points into `doc` and lives only as long as it does.
const bj::value* member(const bj::value* doc, std::string_view key) {
  if (!doc || !doc->is_object()) return nullptr;
  return doc->as_object().if_contains(key);
}

// "vantrel/fast" gives "fast", while "other/fast" gives none, which drops models of other
// providers.
std::optional<std::string> strip_gateway_prefix(std::optional<std::string> value) {
  if (!value || !value->starts_with("vantrel/")) return std::nullopt;
  return value->substr(8);
}

struct Found {
  std::optional<std::string> value;
  std::optional<std::string> address;
};

// `files` must not be empty: the first entry is read before the agent is looked at.
std::optional<Found> lookup(std::string_view agent, const std::vector<fs::path>& files) {
  auto text = read_text(files[0]);
  if (!text) return std::nullopt;
  if (agent == "grok" || agent == "kimi") {
    auto doc = ownership::parse_toml(*text);
    if (!doc) return std::nullopt;
    const bj::value* root = &*doc;
    if (agent == "kimi") {
      auto default_model = member_string(root, "default_model");
      if (!default_model) return std::nullopt;
      // The default names an entry under "models": with "m1", models.m1 must have the provider
      // "vantrel". The lookup is by literal key, so a name with dots or slashes stays whole.
      const bj::value* m = member(member(root, "models"), *default_model);
      if (member_string(m, "provider") != std::optional<std::string>("vantrel"))
        return std::nullopt;
      return Found{member_string(m, "model"),
                   member_string(member(member(root, "providers"), "vantrel"), "base_url")};
    }
    auto default_model = member_string(member(root, "models"), "default");
    if (!default_model) return std::nullopt;
    // Here the chosen entry carries its own address, so no provider is compared.
    const bj::value* g = member(member(root, "model"), *default_model);
    return Found{member_string(g, "model"), member_string(g, "base_url")};
  }
  const bool yaml = agent == "omp" || agent == "hermes";
  auto parsed = yaml ? parse_yaml(*text) : parse_json(*text);
  if (!parsed) return std::nullopt;
  const bj::value doc(std::move(*parsed));
  if (agent == "omp") {
    if (files.size() < 2) return std::nullopt;
    auto second = read_text(files[1]);
    if (!second) return std::nullopt;
    auto config = parse_yaml(*second);
    if (!config) return std::nullopt;
    // The role comes from the second file, the address from the first.
    return Found{
        strip_gateway_prefix(string_at(bj::value(std::move(*config)), "/modelRoles/default")),
        string_at(doc, "/providers/vantrel/baseUrl")};
  }
  if (agent == "gemini") {
    if (string_at(doc, "/security/auth/selectedType") !=
        std::optional<std::string>("gemini-api-key")) {
      return std::nullopt;
    }
    if (files.size() < 2) return std::nullopt;
    auto env = read_text(files[1]);
    if (!env) return std::nullopt;
    std::optional<std::string> address;
    std::string_view rest = *env;
    // The first matching line wins. A last line without a newline is still examined before the
    // loop breaks.
    while (!rest.empty() && !address) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      constexpr std::string_view key = "GOOGLE_GEMINI_BASE_URL=";
      if (line.starts_with(key)) address = std::string(line.substr(key.size()));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (!address) return std::nullopt;
    return Found{string_at(doc, "/model/name"), address};
  }
  if (agent == "hermes") {
    auto address = string_at(doc, "/model/base_url");
    if (!address) return std::nullopt;
    // The dedicated binding fields count only while the gateway is the active provider; otherwise
    // the plain model name is used.
    if (string_at(doc, "/model/provider") == std::optional<std::string>("vantrel") &&
        loopback(*address)) {
      if (auto b = string_at(doc, "/providers/vantrel/vantrel_default_binding"))
        return Found{b, address};
      if (auto b = string_at(doc, "/providers/vantrel/extra_headers/x-vantrel-binding"))
        return Found{b, address};
    }
    return Found{string_at(doc, "/model/default"), address};
  }
  if (agent == "openclaw") {
    return Found{strip_gateway_prefix(string_at(doc, "/agents/defaults/model/primary")),
                 string_at(doc, "/models/providers/vantrel/baseUrl")};
  }
  if (agent == "opencode") {
    return Found{strip_gateway_prefix(string_at(doc, "/model")),
                 string_at(doc, "/provider/vantrel/options/baseURL")};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> binding(std::string_view agent, const fs::path& home) {
  if (agent == "cursor") return std::nullopt;
  const std::vector<fs::path> files = paths(agent, home);
  if (agent == "fastclaw") return fastclaw_adapter::binding(files.at(0));
  if (files.empty()) return std::nullopt;
  auto found = lookup(agent, files);
  // The one address check for all of lookup()'s branches, which may return foreign addresses or
  // half-filled results.
  if (!found || !found->value || !found->address || !loopback(*found->address)) return std::nullopt;
  return found->value;
}

}  // namespace vantrel::agent_adapters
