#pragma once
// Taking over the upstream providers that two other desktop tools have
// configured: CC Switch ("ccswitch") and Pelmora ("pelmora").
//
// `read` opens the tool's SQLite database read-only and turns every usable
// entry into a candidate: a provider ready to add, and its key. `merge`
// stores one candidate, unless a provider with its id or its endpoint is
// configured already.
//
// Threads: `read` blocks on files and SQLite; run it on a blocking worker,
// never on an asynchronous one. Everything else is pure, apart from `merge`,
// which writes the configuration.

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/provider.hpp"

namespace vantrel::config {
class ConfigStore;
}

namespace vantrel::provider_import {

// The default base URLs of entries that name none, and OpenRouter's API host.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenRouterHost = "openrouter.ai";

struct Candidate {
  config::Provider provider;
  // Trimmed at both ends; empty when the entry has no key.
  std::string key;

  bool operator==(const Candidate&) const = default;
};

struct ReadResult {
  // In the order of the source's rows and entries.
  std::vector<Candidate> candidates;
  // Entries read that gave no candidate.
  std::uint64_t skipped = 0;
};

// Reads the source `source` ("ccswitch" or "pelmora", compared exactly)
// under `home`. Errors: "Home directory unavailable" (empty `home`),
// "Unknown import source", "Could not open the source database. Make sure
// the app is installed on this device." over the database's error, "Invalid
// Pelmora provider configuration" over the JSON error, or the database's own
// error of a failed query. The source database is opened read-only, never
// created, without a busy timeout, and closed before this returns.
[[nodiscard]] Result<ReadResult> read(const std::filesystem::path& home, std::string_view source);
// The same under the user's home directory.
[[nodiscard]] Result<ReadResult> read(std::string_view source);

// The candidate of one entry, or none when the entry cannot be used: an
// empty identity or base URL, a base URL that is not a URL or carries a
// user name or password, or a provider that `validate_provider` refuses.
// `api_type` and `test_model` are left empty.
std::optional<Candidate> candidate(std::string_view source, std::string_view identity,
                                   std::string_view name, std::string_view base_url,
                                   std::string_view key);

// The normalised form of a base URL, equal for the same endpoint written in
// different ways (host case, trailing slashes, an explicit default port).
std::string endpoint_key(std::string_view base_url);

// Whether one of `configured` has the id of `provider`, or a base URL with
// the same endpoint key.
bool already_imported(std::span<const config::Provider> configured,
                      const config::Provider& provider);

// The string at "/auth/OPENAI_API_KEY" of `value`, or the empty text.
std::string string(const boost::json::value& value);

enum class MergeOutcome { Added, AlreadyPresent };

// Appends the candidate's provider to the configuration, with its key (when
// not empty) as the credential "provider:{id}", in one change: the test for
// a provider already present is made on the document under the store's
// write lock, and the key and the provider are written in one transaction.
// So two merges at once never store one id twice, and a key is never stored
// without its provider. On an error nothing of the candidate was stored.
[[nodiscard]] Result<MergeOutcome> merge(config::ConfigStore& store, const Candidate& candidate);

}  // namespace vantrel::provider_import
