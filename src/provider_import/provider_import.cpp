#include "provider_import/provider_import.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "config/provider_checks.hpp"
#include "config/store.hpp"
#include "config/store_db.hpp"
#include "config/text.hpp"
#include "platform/paths.hpp"

namespace vantrel::provider_import {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCcSwitch = "ccswitch";
constexpr std::string_view kPelmora = "pelmora";
constexpr std::string_view kChatCompletions = "chat_completions";
constexpr std::string_view kMessages = "messages";

// The string at `pointer`; anything else (absent, another type) is the empty
// text.
std::string pointer_string(const bj::value& value, std::string_view pointer) {
  std::error_code ec;
  const bj::value* found = value.find_pointer(pointer, ec);
  if (!found || !found->is_string()) return {};
  return std::string(found->get_string());
}

bool blank(std::string_view text) {
  return config::trim(text).empty();
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// What a CC Switch "codex" row's TOML names: the active provider's base URL
// and key, and the model. None when the row cannot be used.
struct CodexEntry {
  std::string base_url;
  std::string key;
  std::string model;
};

std::optional<CodexEntry> codex_entry(const bj::value& settings) {
  const std::string config_text = pointer_string(settings, "/config");
  toml::table document;
  try {
#if TOML_EXCEPTIONS
    document = toml::parse(config_text);
#else
    toml::parse_result parsed = toml::parse(config_text);
    if (!parsed) return std::nullopt;
    document = std::move(parsed).table();
#endif
  } catch (const std::exception&) {  // toml::parse_error among them
    return std::nullopt;
  }
  const auto active = document["model_provider"].value_exact<std::string>();
  if (!active) return std::nullopt;
  const toml::table* providers = document["model_providers"].as_table();
  if (!providers) return std::nullopt;
  const toml::node* entry_node = providers->get(*active);
  const toml::table* entry = entry_node ? entry_node->as_table() : nullptr;
  if (!entry) return std::nullopt;
  const auto base_url = (*entry)["base_url"].value_exact<std::string>();
  if (!base_url) return std::nullopt;

  CodexEntry out;
  out.base_url = *base_url;
  // A token in the table wins even when it is empty: the user cleared it.
  if (const auto token = (*entry)["experimental_bearer_token"].value_exact<std::string>()) {
    out.key = *token;
  } else {
    out.key = string(settings);
  }
  out.model = document["model"].value_exact<std::string>().value_or(std::string());
  return out;
}

Result<config::db::Connection> open_source(const fs::path& path) {
  return with_context(
      config::db::Connection::open_existing(path, config::db::Access::ReadOnly),
      "Could not open the source database. Make sure the app is installed on this device.");
}

// A column of the current row as text; NULL reads as the empty text.
std::string column(const config::db::Statement& statement, int index) {
  return statement.text(index).value_or(std::string());
}

Result<ReadResult> read_ccswitch(const fs::path& home) {
  auto connection = VANTREL_TRY(open_source(home / ".cc-switch" / "cc-switch.db"));
  auto statement =
      VANTREL_TRY(connection.prepare("SELECT id, app_type, name, settings_config FROM providers"));
  ReadResult out;
  while (VANTREL_TRY(statement.step())) {
    const std::string id = column(statement, 0);
    const std::string app_type = column(statement, 1);
    const std::string name = column(statement, 2);
    const std::string settings_text = column(statement, 3);

    auto settings = json::parse(settings_text);
    if (!settings) {
      ++out.skipped;
      continue;
    }
    const std::string identity = fmt::format("{}:{}", app_type, id);
    std::optional<Candidate> found;
    if (app_type == "codex") {
      if (auto entry = codex_entry(*settings)) {
        found = candidate(kCcSwitch, identity, name, entry->base_url, entry->key);
        if (found) {
          found->provider.api_type = kChatCompletions;
          found->provider.test_model = std::move(entry->model);
        }
      }
    } else if (app_type == "claude" || app_type == "claude-desktop") {
      std::string key = pointer_string(*settings, "/env/ANTHROPIC_AUTH_TOKEN");
      if (blank(key)) key = pointer_string(*settings, "/env/ANTHROPIC_API_KEY");
      found = candidate(kCcSwitch, identity, name,
                        pointer_string(*settings, "/env/ANTHROPIC_BASE_URL"), key);
      if (found) {
        found->provider.api_type = kMessages;
        found->provider.test_model = pointer_string(*settings, "/env/ANTHROPIC_MODEL");
      }
    }
    if (found) {
      out.candidates.push_back(std::move(*found));
    } else {
      ++out.skipped;
    }
  }
  return out;
}

// The test model of a Pelmora entry: the model named by "defaultModel" when
// it is one of this entry's ("{id}/{model}"), else the first of "models".
std::string pelmora_test_model(const bj::value& entry, std::string_view id) {
  const std::string prefix = fmt::format("{}/", id);
  const std::string default_model = pointer_string(entry, "/defaultModel");
  if (default_model.starts_with(prefix) && default_model.size() > prefix.size()) {
    return default_model.substr(prefix.size());
  }
  const bj::object* object = entry.if_object();
  const bj::value* models = object ? object->if_contains("models") : nullptr;
  if (!models || !models->is_array() || models->get_array().empty()) return {};
  const bj::value& first = models->get_array().front();
  return first.is_string() ? std::string(first.get_string()) : std::string();
}

Result<ReadResult> read_pelmora(const fs::path& home) {
  auto connection = VANTREL_TRY(open_source(home / ".pelmora" / "pelmora.db"));
  auto statement =
      VANTREL_TRY(connection.prepare("SELECT key, value FROM app_meta WHERE key = 'models'"));
  ReadResult out;
  while (VANTREL_TRY(statement.step())) {
    auto value =
        with_context(json::parse(column(statement, 1)), "Invalid Pelmora provider configuration");
    if (!value) return fail(std::move(value).error());
    const bj::object* document = value->if_object();
    const bj::value* providers = document ? document->if_contains("providers") : nullptr;
    if (!providers || !providers->is_array()) continue;
    for (const bj::value& entry : providers->get_array()) {
      const std::string kind = pointer_string(entry, "/kind");
      if (kind != "anthropic" && kind != "openai") {
        ++out.skipped;
        continue;
      }
      const bool anthropic = kind == "anthropic";
      const std::string id = pointer_string(entry, "/id");
      std::string base_url = pointer_string(entry, "/apiBase");
      if (blank(base_url)) base_url = anthropic ? kAnthropicBaseUrl : kOpenAiBaseUrl;
      auto found = candidate(kPelmora, fmt::format("models:{}", id), pointer_string(entry, "/name"),
                             base_url, pointer_string(entry, "/apiKey"));
      if (!found) {
        ++out.skipped;
        continue;
      }
      found->provider.api_type = anthropic ? kMessages : kChatCompletions;
      found->provider.test_model = pelmora_test_model(entry, id);
      out.candidates.push_back(std::move(*found));
    }
  }
  return out;
}

}  // namespace

Result<ReadResult> read(const fs::path& home, std::string_view source) {
  if (home.empty()) return fail("Home directory unavailable");
  if (source == kCcSwitch) return read_ccswitch(home);
  if (source == kPelmora) return read_pelmora(home);
  return fail("Unknown import source");
}

Result<ReadResult> read(std::string_view source) {
  return read(platform::home_dir(), source);
}

std::optional<Candidate> candidate(std::string_view source, std::string_view identity,
                                   std::string_view name, std::string_view base_url,
                                   std::string_view key) {
  std::string_view trimmed = without_trailing_slashes(config::trim(base_url));
  if (trimmed.empty() || identity.empty()) return std::nullopt;
  const auto parsed = url::parse(trimmed);
  if (!parsed || !parsed->username.empty() || !parsed->password.empty()) return std::nullopt;

  config::Provider provider;
  if (parsed->host && *parsed->host == kOpenRouterHost) {
    provider.kind = config::ProviderKind::OpenRouter;
    while (trimmed.ends_with("/v1")) trimmed.remove_suffix(3);
  } else {
    provider.kind = config::ProviderKind::OpenAiCompatible;
  }
  provider.id = fmt::format("import-{}-{}", source, crypto::sha256_hex(identity));
  provider.name = blank(name) ? std::string("Imported provider") : std::string(name);
  provider.base_url = std::string(trimmed);
  provider.enabled = true;
  provider.has_api_key = false;
  if (!config::validate_provider(provider)) return std::nullopt;
  return Candidate{std::move(provider), config::trimmed(key)};
}

std::string endpoint_key(std::string_view base_url) {
  const std::string_view trimmed = without_trailing_slashes(config::trim(base_url));
  const auto parsed = url::parse(trimmed);
  if (!parsed) return std::string(trimmed);
  return std::string(without_trailing_slashes(parsed->href()));
}

bool already_imported(std::span<const config::Provider> configured,
                      const config::Provider& provider) {
  const std::string key = endpoint_key(provider.base_url);
  for (const config::Provider& other : configured) {
    if (other.id == provider.id || endpoint_key(other.base_url) == key) return true;
  }
  return false;
}

std::string string(const bj::value& value) {
  return pointer_string(value, "/auth/OPENAI_API_KEY");
}

Result<MergeOutcome> merge(config::ConfigStore& store, const Candidate& candidate) {
  bool present = false;
  std::optional<config::CredentialChange> change;
  if (!candidate.key.empty()) {
    const std::string account = config::provider_account(candidate.provider.id);
    change = config::CredentialChange{account, account, candidate.key};
  }
  auto stored = store.update_checked(
      [&](config::AppConfig& document) -> Result<void> {
        if (already_imported(document.providers, candidate.provider)) {
          present = true;
          return fail("Provider already configured");
        }
        document.providers.push_back(candidate.provider);
        return {};
      },
      std::move(change));
  if (present) return MergeOutcome::AlreadyPresent;
  if (!stored) return fail(std::move(stored).error());
  return MergeOutcome::Added;
}

}  // namespace vantrel::provider_import
