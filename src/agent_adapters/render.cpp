/*
 * Builds the new text of an agent's configuration files from the present text, without touching
 * the disk. render_for_agent parses, merges the gateway settings in and writes the result as JSON,
 * YAML, TOML or environment lines; apply_catalog then takes that output and swaps the single model
 * for the catalog's entries. Merging keeps every key a patch does not name, so values that must
 * disappear are erased or assigned over instead. Kimi and Grok go to renderers of their own.
 */
#include "agent_adapters/render.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent_adapters/render_values.hpp"
#include "agent_adapters/toml_agents.hpp"
#include "common/json.hpp"
#include "ownership/json5.hpp"
#include "ownership/yaml_codec.hpp"

namespace vantrel::agent_adapters {

namespace bj = boost::json;

namespace {

// Gives both ways a read can go wrong their message: a parse error gets `invalid` as context, and
// a document whose top level is a list or a scalar is refused.
Result<bj::object> as_object(Result<bj::value> read, std::string_view invalid) {
  if (!read) return fail(std::move(read).error().context(std::string(invalid)));
  if (!read->is_object()) return fail("Configuration must be an object");
  return std::move(read->as_object());
}

// `previous`: the file's text before this edit, whose spelling of the
// values the edit leaves alone is kept.
Result<std::string> yaml_text(const bj::value& value, std::string_view previous) {
  return ownership::write_yaml(value, previous);
}

// An index past the end reads as empty text, so a second file that was not passed in counts as
// blank. The view points into `texts` and is valid only while that string is unchanged.
std::string_view text_at(const std::vector<std::string>& texts, std::size_t index) {
  return index < texts.size() ? std::string_view(texts[index]) : std::string_view();
}

// The object at `keys` under `root`, made an object wherever a key is
// missing or holds anything else (as a merge would).
bj::object& object_at(bj::object& root, std::initializer_list<std::string_view> keys) {
  // `current` goes down one level per key. A string found where an object is needed is replaced by
  // an empty object, while its siblings stay. The returned reference lies inside `root`, and
  // adding keys to an object on its path may move it, so finish using it first.
  bj::object* current = &root;
  for (std::string_view key : keys) {
    bj::value& child = (*current)[key];
    if (!child.is_object()) child = bj::object();
    current = &child.as_object();
  }
  return *current;
}

bj::object model_object(std::string_view id, std::string_view name) {
  bj::object m;
  // Both limits are the same for whatever model is passed; only id and name vary.
  m["contextWindow"] = 128000;
  m["id"] = id;
  m["maxTokens"] = 8192;
  m["name"] = name;
  return m;
}

std::string gateway_ref(std::string_view id) {
  return fmt::format("{}/{}", kProviderKey, id);
}

// --- Gemini CLI --------------------------------------------------------------

constexpr std::string_view kGeminiKeys[] = {"GEMINI_API_KEY", "GEMINI_MODEL",
                                            "GOOGLE_GEMINI_BASE_URL"};

// Unlike std::isspace, this does not depend on the locale and accepts bytes above 127, which are
// negative where char is signed.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The key an environment line sets: leading white space and one "export "
// dropped, cut before the first "=", trimmed.
std::string_view env_key(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  if (line.starts_with("export ")) line.remove_prefix(7);
  // A line without "=" is kept whole as its own key. "  export GEMINI_MODEL = x" gives
  // "GEMINI_MODEL", while "# GEMINI_MODEL=x" gives "# GEMINI_MODEL" and so matches no gateway key.
  line = line.substr(0, line.find('='));
  return trim_ascii(line);
}

// Only a '\r' directly before a '\n' is dropped as part of the line ending. "a\r\nb" gives "a" and
// "b", and a final newline adds no empty line. The views point into `text`.
std::vector<std::string_view> env_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The settings file is merged, but the environment file is filtered: lines that set one of
// kGeminiKeys are dropped and fresh ones appended, so connecting again does not pile up
// duplicates. `texts` needs at least one element, which render_for_agent ensures.
Result<std::vector<std::string>> render_gemini(const std::vector<std::string>& texts,
                                               std::uint16_t port, const RenderValues& v) {
  if (v.messages) return fail("Gemini bridge requires a Chat Completions model");
  bj::value settings = VANTREL_TRY(parse_json(texts.at(0)));
  bj::object patch;
  patch["model"] = bj::object{{"name", v.model}};
  patch["security"] = bj::object{{"auth", bj::object{{"selectedType", "gemini-api-key"}}}};
  merge(settings, std::move(patch));

  std::string env;
  for (std::string_view line :
       env_lines(texts.size() > 1 ? std::string_view(texts[1]) : std::string_view())) {
    std::string_view key = env_key(line);
    if (std::find(std::begin(kGeminiKeys), std::end(kGeminiKeys), key) != std::end(kGeminiKeys))
      continue;
    env.append(line);
    // Each kept line gets a plain '\n', even a last line that had none; otherwise the first
    // appended key would run into it.
    env += '\n';
  }
  env += fmt::format(
      "GEMINI_API_KEY={}\nGEMINI_MODEL={}\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:{}\n",
      v.placeholder_key, v.model, port);
  return std::vector<std::string>{json::write_pretty(settings), std::move(env)};
}

// --- OpenCode, OpenClaw ------------------------------------------------------

std::string render_opencode(bj::object doc, const RenderValues& v) {
  bj::object provider;
  provider["models"] = bj::object{{v.model, bj::object{{"name", kDisplayName}}}};
  provider["name"] = kDisplayName;
  provider["npm"] = v.messages ? "@ai-sdk/anthropic" : "@ai-sdk/openai-compatible";
  provider["options"] = bj::object{{"apiKey", v.placeholder_key}, {"baseURL", v.base_url}};
  bj::object patch;
  patch["model"] = gateway_ref(v.model);
  patch["provider"] = bj::object{{kProviderKey, std::move(provider)}};
  bj::value target(std::move(doc));
  merge(target, std::move(patch));
  return json::write_pretty(target);
}

std::string render_openclaw(bj::object doc, const RenderValues& v) {
  bj::object defaults;
  defaults["model"] = bj::object{{"primary", gateway_ref(v.model)}};
  // The empty object adds the reference when it is new; settings already held as an object under
  // the same key stay, because an empty patch has nothing to overwrite.
  defaults["models"] = bj::object{{gateway_ref(v.model), bj::object()}};
  bj::object provider;
  provider["api"] = v.messages ? "anthropic-messages" : "openai-completions";
  provider["apiKey"] = v.placeholder_key;
  provider["baseUrl"] = v.base_url;
  // merge replaces arrays whole, so this provider's former list goes, while other providers beside
  // it stay.
  provider["models"] = bj::array{model_object(v.model, kDisplayName)};
  bj::object patch;
  patch["agents"] = bj::object{{"defaults", std::move(defaults)}};
  patch["models"] = bj::object{{"providers", bj::object{{kProviderKey, std::move(provider)}}}};
  bj::value target(std::move(doc));
  merge(target, std::move(patch));
  return json::write_pretty(target);
}

// --- OMP, Hermes -------------------------------------------------------------

Result<std::vector<std::string>> render_omp(bj::object models_doc,
                                            const std::vector<std::string>& texts,
                                            const RenderValues& v) {
  bj::object provider;
  provider["api"] = v.messages ? "anthropic-messages" : "openai-completions";
  provider["apiKey"] = v.placeholder_key;
  provider["baseUrl"] = v.base_url;
  provider["headers"] = bj::object{{kAgentHeader, v.name}};
  provider["models"] = bj::array{model_object(v.model, kDisplayName)};
  bj::value models(std::move(models_doc));
  merge(models, bj::object{{"providers", bj::object{{kProviderKey, std::move(provider)}}}});
  // Both files are parsed before either is written out, so an error in one yields no texts at all.
  bj::value config = VANTREL_TRY(parse_yaml(text_at(texts, 1)));
  merge(config, bj::object{{"modelRoles", bj::object{{"default", gateway_ref(v.model)}}}});
  std::string first = VANTREL_TRY(yaml_text(models, text_at(texts, 0)));
  std::string second = VANTREL_TRY(yaml_text(config, text_at(texts, 1)));
  return std::vector<std::string>{std::move(first), std::move(second)};
}

Result<std::string> render_hermes(bj::object doc, std::string_view text, const RenderValues& v) {
  if (v.messages) return fail("This Hermes adapter requires a Chat Completions model");
  // merge would silently replace a scalar or a list here, so those are refused. A null, as a bare
  // "model:" gives, holds nothing to lose and is filled in.
  for (std::string_view key : {"model", "providers"}) {
    if (const bj::value* held = json::find(doc, key);
        held && !held->is_null() && !held->is_object()) {
      return failf("Hermes {} must be a mapping", key);
    }
  }
  // Removes what a catalog connect leaves in the entry, since merge would keep it: connecting
  // without a catalog would otherwise still list the former models and binding. Other keys in the
  // entry, and other headers, stay.
  if (bj::value* providers = doc.if_contains("providers"); providers && providers->is_object()) {
    if (bj::value* entry = providers->as_object().if_contains(kProviderKey);
        entry && entry->is_object()) {
      bj::object& e = entry->as_object();
      e.erase("models");
      e.erase("vantrel_default_binding");
      if (bj::value* headers = e.if_contains("extra_headers"); headers && headers->is_object()) {
        headers->as_object().erase("x-vantrel-binding");
        headers->as_object().erase(kAgentHeader);
      }
    }
  }
  bj::object model;
  model["api_key"] = v.placeholder_key;
  model["api_mode"] = "chat_completions";
  model["base_url"] = v.base_url;
  model["default"] = v.model;
  model["provider"] = kProviderKey;
  bj::object provider;
  provider["api"] = v.base_url;
  provider["api_key"] = v.placeholder_key;
  provider["default_model"] = v.model;
  provider["name"] = "Vantrel Model Gateway";
  provider["transport"] = "chat_completions";
  bj::value target(std::move(doc));
  merge(target, bj::object{{"model", std::move(model)},
                           {"providers", bj::object{{kProviderKey, std::move(provider)}}}});
  return yaml_text(target, text);
}

}  // namespace

Result<bj::object> parse_json(std::string_view text) {
  if (is_blank(text)) return bj::object();
  return as_object(ownership::parse_json5(text), "Invalid JSON configuration");
}

Result<bj::object> parse_yaml(std::string_view text) {
  if (is_blank(text)) return bj::object();
  auto read = ownership::parse_yaml(text);
  // YAML of nothing but comments has a null root; it counts as an empty mapping here instead of
  // failing in as_object.
  if (read && read->is_null()) return bj::object();
  return as_object(std::move(read), "Invalid YAML configuration");
}

// Objects are combined key by key; anything else is replaced whole. {"a":{"x":1},"b":2} patched
// with {"a":{"y":3},"b":[4]} gives {"a":{"x":1,"y":3},"b":[4]}. A null in the patch is stored as
// null and does not delete the key.
void merge(bj::value& target, bj::value patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = std::move(patch);
    return;
  }
  bj::object& into = target.as_object();
  for (auto& [key, value] : patch.as_object()) {
    // For a missing key, `into[key]` inserts a null, which is no object, so the recursive call
    // stores the patch's value as it is.
    merge(into[key], std::move(value));
  }
}

Result<std::vector<std::string>> render_for_agent(std::string_view agent, std::string_view name,
                                                  const std::vector<std::string>& texts,
                                                  std::uint16_t port, std::string_view model,
                                                  std::string_view protocol) {
  const RenderValues values = render_values(name, port, model, protocol);
  const std::string_view first = texts.empty() ? std::string_view() : std::string_view(texts[0]);
  // Gemini comes before the shared parsing because it reads its two files itself; with no texts it
  // gets one empty settings text.
  if (agent == "gemini")
    return render_gemini(texts.empty() ? std::vector<std::string>{""} : texts, port, values);
  if (agent == "kimi") return std::vector<std::string>{VANTREL_TRY(render_kimi(first, values))};
  if (agent == "grok") return std::vector<std::string>{VANTREL_TRY(render_grok(first, values))};
  if (agent == "hermes" || agent == "omp") {
    bj::object doc = VANTREL_TRY(parse_yaml(first));
    if (agent == "omp") return render_omp(std::move(doc), texts, values);
    return std::vector<std::string>{VANTREL_TRY(render_hermes(std::move(doc), first, values))};
  }
  // What remains is read as JSON before the agent is looked at, so for an unknown id a text that
  // does not parse reports that error first.
  bj::object doc = VANTREL_TRY(parse_json(first));
  if (agent == "opencode") return std::vector<std::string>{render_opencode(std::move(doc), values)};
  if (agent == "openclaw") return std::vector<std::string>{render_openclaw(std::move(doc), values)};
  return fail("Unsupported agent");
}

Result<void> apply_catalog(std::string_view agent, std::vector<std::string>& texts,
                           std::span<const config::CatalogEntry> catalog,
                           std::string_view selected) {
  // The default entry must be in the catalog, and this is settled before a text is read. With
  // duplicate bindings the first entry is taken.
  auto found = std::find_if(catalog.begin(), catalog.end(),
                            [&](const config::CatalogEntry& e) { return e.binding == selected; });
  if (found == catalog.end()) return fail("Default model must be selected");
  const config::CatalogEntry& def = *found;
  if (texts.empty()) return fail("Agent does not support a model catalog");

  if (agent == "kimi") {
    texts[0] = VANTREL_TRY(render_kimi_catalog(texts[0], catalog, def));
    return {};
  }
  if (agent == "grok") {
    texts[0] = VANTREL_TRY(render_grok_catalog(texts[0], catalog, def));
    return {};
  }
  const bool yaml = agent == "omp" || agent == "hermes";
  if (agent != "omp" && agent != "hermes" && agent != "opencode" && agent != "openclaw") {
    // The reader runs first, as for the agents that have a catalog form.
    VANTREL_TRY(parse_json(texts[0]));
    return fail("Agent does not support a model catalog");
  }
  bj::object doc = VANTREL_TRY(yaml ? parse_yaml(texts[0]) : parse_json(texts[0]));
  bj::object model_map;
  bj::array model_list;
  // Both shapes are filled whichever agent follows: the map serves Hermes and OpenCode, the list
  // OMP and OpenClaw. Entries sharing an id collapse to the last name in the map but stay separate
  // in the list.
  for (const auto& e : catalog) {
    model_map[e.id] = bj::object{{"name", e.name}};
    model_list.push_back(model_object(e.id, e.name));
  }
  // Changes go into a copy that replaces `texts` only at the end, so a failure in between leaves
  // the caller's texts as they were.
  std::vector<std::string> out = texts;
  if (agent == "hermes") {
    object_at(doc, {"model"})["default"] = def.id;
    bj::object& provider = object_at(doc, {"providers", kProviderKey});
    provider["default_model"] = def.id;
    provider["models"] = std::move(model_map);
    provider["extra_headers"] = bj::object{{kAgentHeader, "hermes"}};
    // The other keys carry only the entry's id, so the binding is recorded next to them.
    provider["vantrel_default_binding"] = selected;
    out[0] = VANTREL_TRY(yaml_text(doc, texts[0]));
  } else if (agent == "opencode") {
    // Assigned rather than merged, so models that are no longer in the catalog vanish, as does the
    // one the plain rendering added under the binding.
    object_at(doc, {"provider", kProviderKey})["models"] = std::move(model_map);
    doc["model"] = gateway_ref(def.id);
    out[0] = json::write_pretty(doc);
  } else if (agent == "omp") {
    object_at(doc, {"providers", kProviderKey})["models"] = std::move(model_list);
    bj::object config = VANTREL_TRY(parse_yaml(text_at(texts, 1)));
    object_at(config, {"modelRoles"})["default"] = gateway_ref(def.id);
    out[0] = VANTREL_TRY(yaml_text(doc, texts[0]));
    // The caller may have passed only the first file; the second is then built from an empty
    // mapping.
    if (out.size() < 2) out.resize(2);
    out[1] = VANTREL_TRY(yaml_text(config, text_at(texts, 1)));
  } else {  // openclaw
    object_at(doc, {"models", "providers", kProviderKey})["models"] = std::move(model_list);
    object_at(doc, {"agents", "defaults", "model"})["primary"] = gateway_ref(def.id);
    bj::object& models = object_at(doc, {"agents", "defaults", "models"});
    // Keys are collected first because erasing inside the loop would invalidate its iterator.
    // References such as "vantrel/old" go, including the one rendered from the binding; the user's
    // other models stay.
    std::vector<std::string> stale;
    for (const auto& member : models) {
      if (std::string_view(member.key()).starts_with("vantrel/")) stale.emplace_back(member.key());
    }
    for (const auto& key : stale) models.erase(key);
    // Must follow the erasing, since these keys carry the same prefix and would be removed with
    // the stale ones.
    for (const auto& e : catalog) models[gateway_ref(e.id)] = bj::object();
    out[0] = json::write_pretty(doc);
  }
  texts = std::move(out);
  return {};
}

}  // namespace vantrel::agent_adapters
