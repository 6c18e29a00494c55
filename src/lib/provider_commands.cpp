// The provider commands: save, delete, the two connection tests and the
// import from other tools. A provider's key lives under "provider:{id}" and
// is written in the same store transaction as the document change that
// gives it meaning, so a key never outlives or precedes its provider.

#include <algorithm>

#include "common/coroutine_frame_warning.hpp"
#include "config/provider.hpp"
#include "config/text.hpp"
#include "lib/blocking_job.hpp"
#include "lib/command_call.hpp"
#include "lib/edit_rules.hpp"
#include "lib/snapshot.hpp"
#include "provider_import/provider_import.hpp"
#include "provider_test/provider_test.hpp"

namespace vantrel::lib::detail {

namespace asio = boost::asio;

namespace {

// A key typed by the user: trimmed; blank counts as none.
std::optional<std::string> typed_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string key = config::trimmed(*text);
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

asio::awaitable<Result<std::string>> save_provider(Call& call) {
  VANTREL_ARG(provider, call.required<config::Provider>("provider"));
  VANTREL_ARG(api_key, call.optional<std::string>("apiKey"));
  VANTREL_ARG(add_test_model, call.optional<bool>("addTestModel"));
  VANTREL_ARG(original_id, call.optional<std::string>("originalId"));
  VANTREL_ARG(creating, call.optional<bool>("creating"));

  provider->id = config::trimmed(provider->id);
  if (auto valid = validate_provider(*provider); !valid) co_return fail(std::move(valid).error());

  const std::string old_id = original_id->value_or(provider->id);
  // The key moves with the id; a typed key then replaces it. A blank key
  // never removes a stored one.
  config::CredentialChange keys{config::provider_account(old_id),
                                config::provider_account(provider->id), typed_key(*api_key)};
  auto saved = call.ctx().state.store->update_checked(
      [&](config::AppConfig& config) {
        return apply_provider_edit(config, *provider, *original_id, creating->value_or(false),
                                   add_test_model->value_or(false));
      },
      std::move(keys));
  if (!saved) co_return fail(std::move(saved).error());
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> delete_provider(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  // The key is deleted in the document's transaction: a key left behind
  // would be inherited by the next provider of this id and sent to its URL.
  // Failures answer as a document write and a key delete of their own would.
  auto deleted = call.ctx().state.store->update_checked(
      [&](config::AppConfig& config) -> Result<void> {
        std::erase_if(config.providers, [&](const config::Provider& p) { return p.id == *id; });
        std::erase_if(config.models, [&](const config::Model& m) { return m.provider_id == *id; });
        return {};
      },
      config::CredentialChange::deletion(config::provider_account(*id)),
      {.credential = config::kDeleteCredentialFailed, .document = config::kSaveConfigFailed});
  if (!deleted) co_return fail(std::move(deleted).error());
  co_return co_await answer_snapshot(call);
}

asio::awaitable<Result<std::string>> test_provider(Call& call) {
  VANTREL_ARG(id, call.required<std::string>("id"));
  const config::ConfigStore& store = *call.ctx().state.store;
  std::optional<config::Provider> provider;
  {
    const auto document = store.snapshot();
    if (const config::Provider* found = document->find_provider(*id)) provider = *found;
  }
  if (!provider) co_return fail("Provider not found");
  auto text =
      co_await provider_test::test_provider_draft(store, std::move(*provider), std::nullopt);
  if (!text) co_return fail(std::move(text).error());
  co_return answer(*text);
}

asio::awaitable<Result<std::string>> test_provider_draft(Call& call) {
  VANTREL_ARG(provider, call.required<config::Provider>("provider"));
  VANTREL_ARG(api_key, call.optional<std::string>("apiKey"));
  auto text = co_await provider_test::test_provider_draft(
      *call.ctx().state.store, std::move(*provider), std::move(*api_key));
  if (!text) co_return fail(std::move(text).error());
  co_return answer(*text);
}

VANTREL_ASIO_FRAME_WARNING_OFF
asio::awaitable<Result<std::string>> import_providers(Call& call) {
  VANTREL_ARG(source, call.required<std::string>("source"));
  const CommandContext& context = call.ctx();

  // The other tool's files and database are read on the blocking pool.
  auto job = [source = std::move(*source)] { return provider_import::read(source); };
  Result<provider_import::ReadResult> read = fail("Could not read import source");
  try {
    read = co_await on_blocking_pool(context.blocking, std::move(job));
  } catch (const std::exception&) {
    co_return fail("Could not read import source");
  }
  if (!read) co_return fail(std::move(read).error());

  // Each candidate is one store change: the test for a provider already
  // present runs under the store's write lock, and its key rides in the
  // same transaction, so concurrent imports never store an id twice.
  std::uint64_t imported = 0;
  std::uint64_t skipped = read->skipped;
  for (const provider_import::Candidate& candidate : read->candidates) {
    auto merged = provider_import::merge(*context.state.store, candidate);
    if (!merged) {
      co_return fail(fmt::format(
          "Could not save provider. {} providers imported before this error.", imported));
    }
    if (*merged == provider_import::MergeOutcome::AlreadyPresent)
      ++skipped;
    else
      ++imported;
  }
  // Not one braced initialiser around the co_await: this compiler destroys
  // such a temporary twice.
  ImportResult result;
  result.snapshot = co_await snapshot(context.state, context.blocking);
  result.imported = imported;
  result.skipped = skipped;
  co_return result.body();
}
VANTREL_ASIO_FRAME_WARNING_ON

}  // namespace vantrel::lib::detail
