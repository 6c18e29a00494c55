/*
 * Prepares the database that a benchmarked home uses and later reads its request log back.
 * configure_home replaces the providers and models through the configuration store and then stores
 * a key for each provider. The counting functions open the same file directly with SQL, so they
 * can follow the rows while another process adds them.
 */
#include "bench_home.hpp"

#include <fmt/format.h>

#include <string>
#include <thread>

#include "config/store.hpp"

namespace vantrel::bench {

namespace {

// The writer and the reader both take the path from here, so they cannot end up with different
// files.
std::filesystem::path database(const std::filesystem::path& home) {
  return home / ".vantrel" / "vantrel.db";
}

struct Wiring {
  std::string_view provider_id;
  std::string_view api_type;
  std::string_view model_id;
};

// The chat entry must stay first: configure_home copies the first model when it builds a set of
// many chat models.
constexpr Wiring kWiring[] = {
    {"bench-chat-provider", "chat_completions", kChatModel},
    {"bench-responses-provider", "responses", kResponsesModel},
    {"bench-messages-provider", "messages", kMessagesModel},
};

}  // namespace

Result<void> configure_home(const std::filesystem::path& home, std::uint16_t upstream_port,
                            std::size_t chat_models) {
  auto store = VANTREL_TRY(config::ConfigStore::open(database(home)));
  const std::string base_url = fmt::format("http://127.0.0.1:{}/v1", upstream_port);
  // Providers and models are cleared before they are filled, so configuring the same home again
  // does not pile up duplicates.
  VANTREL_TRY_VOID(store->update([&](config::AppConfig& c) {
    // Port 0 is the usual way to ask the system for any free port, so the real number has to be
    // learned from the running program.
    c.port = 0;
    c.performance_settings.enabled = false;
    c.gateway.proxy_mode = "direct";
    c.providers.clear();
    c.models.clear();
    for (const Wiring& w : kWiring) {
      config::Provider provider;
      provider.id = std::string(w.provider_id);
      provider.name = fmt::format("Bench {}", w.api_type);
      provider.kind = config::ProviderKind::OpenAiCompatible;
      provider.base_url = base_url;
      provider.api_type = std::string(w.api_type);
      provider.test_model = "bench-model";
      provider.enabled = true;
      c.providers.push_back(std::move(provider));

      config::Model model;
      // `id` differs for each entry and is what agents name, while `model_id` is the same in all
      // three.
      model.id = std::string(w.model_id);
      model.provider_id = std::string(w.provider_id);
      model.model_id = "bench-model";
      model.name = fmt::format("Bench model ({})", w.api_type);
      model.tier = config::ModelTier::Balanced;
      model.enabled = true;
      model.supports_tools = true;
      model.context_window = 200000;
      model.input_cost_per_million = 1.0;
      model.output_cost_per_million = 4.0;
      c.models.push_back(std::move(model));
    }
    if (chat_models > 0) {
      // A copy and not a reference, because the clear() that follows destroys the original.
      const config::Model chat = c.models.front();
      c.models.clear();
      // Counts from 1, so chat_models = 3 gives bench-auto-1 to bench-auto-3, all on the chat
      // provider. The other two providers stay configured without a model.
      for (std::size_t k = 1; k <= chat_models; ++k) {
        config::Model model = chat;
        model.id = fmt::format("bench-auto-{}", k);
        model.name = fmt::format("Bench model {}", k);
        c.models.push_back(std::move(model));
      }
    }
  }));
  for (const Wiring& w : kWiring) {
    VANTREL_TRY_VOID(
        store->write_secret(config::provider_account(w.provider_id), "sk-bench-not-a-real-key"));
  }
  return {};
}

Result<std::uint64_t> count_request_logs(const std::filesystem::path& home) {
  auto connection = VANTREL_TRY(config::db::Connection::open(database(home)));
  auto statement = VANTREL_TRY(connection.prepare("SELECT COUNT(*) FROM request_logs"));
  bool row = VANTREL_TRY(statement.step());
  // COUNT(*) yields one row even for an empty table, so a missing row is reported as an error and
  // not as zero.
  if (!row) return fail("count request logs: no row");
  auto text = statement.text(0);
  if (!text) return fail("count request logs: null");
  return std::stoull(*text);
}

std::optional<std::uint64_t> settled_rows(const std::filesystem::path& home, std::uint64_t expected,
                                          std::chrono::seconds bound) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + bound;
  // Stays empty until a read succeeds, which lets the caller tell "never readable" from a count of
  // zero.
  std::optional<std::uint64_t> last;
  auto changed = steady_clock::now();
  while (steady_clock::now() < deadline) {
    auto rows = count_request_logs(home);
    if (rows) {
      if (*rows >= expected) return *rows;
      // The first successful read also sets the time, so the two seconds start there and not at
      // the call.
      if (!last || *rows != *last) changed = steady_clock::now();
      last = *rows;
      // With 100 rows expected and the count stuck at 40, this returns 40 a little over two
      // seconds after it last changed. The caller has to compare the result with `expected`.
      if (steady_clock::now() - changed > std::chrono::seconds(2)) return last;
    }
    // A failed read also lands here and is tried again until the deadline, without touching the
    // last count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

}  // namespace vantrel::bench
