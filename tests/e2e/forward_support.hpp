/*
 * Builds the configuration entries and JSON bodies that a test feeds in through open_store and
 * configure, then polls the database for what comes out. The entries are tied together by id: a
 * route lists model ids, a model names its provider's id, and a provider's base URL points at a
 * FakeUpstream. read_rows and read_document open a new connection on every call, and wait_until
 * repeats them until a condition holds or its deadline passes.
 */
#pragma once
// Helpers of the forwarding end-to-end tests: configuring the temporary
// HOME's database before the binary starts, scripted upstream answers, and
// reading back rows and route events (written by the binary off the
// answer's path, so read with a bounded wait).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/record.hpp"
#include "config/store.hpp"
#include "config/store_db.hpp"
#include "e2e/vantrel_process.hpp"
#include "proxy/http_client.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::testing {

inline Result<std::shared_ptr<config::ConfigStore>> open_store(const TempHome& home) {
  return config::ConfigStore::open(home.path() / ".vantrel" / "vantrel.db");
}

inline void configure(config::ConfigStore& store,
                      const std::function<void(config::AppConfig&)>& change) {
  // ASSERT_TRUE returns from configure alone, so after a failed update the calling test still runs
  // on.
  ASSERT_TRUE(store.update([&](config::AppConfig& c) { change(c); }));
}

inline config::Provider provider(
    std::string id, const FakeUpstream& upstream, std::string api_type,
    config::ProviderKind kind = config::ProviderKind::OpenAiCompatible) {
  config::Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.kind = kind;
  // "/v1" belongs to the base URL, so a chat-completions request reaches the upstream as
  // "/v1/chat/completions".
  p.base_url = upstream.url("/v1");
  p.api_type = std::move(api_type);
  p.enabled = true;
  return p;
}

inline config::Model model(std::string id, std::string provider_id, double input_price = 0,
                           double output_price = 0) {
  config::Model m;
  m.id = id;
  m.provider_id = std::move(provider_id);
  // Differs from the id on purpose: agents ask for "vantrel/model/m1" while the upstream must see
  // "up-m1", which makes the replacement visible. Prices are per million tokens, so 10 input
  // tokens at 2.0 and 5 output tokens at 8.0 cost 60 / 1e6.
  m.model_id = "up-" + id;
  m.name = "Model " + id;
  m.enabled = true;
  m.input_cost_per_million = input_price;
  m.output_cost_per_million = output_price;
  return m;
}

inline config::RouteRule route(std::string id, std::string strategy,
                               std::vector<std::string> models) {
  config::RouteRule r;
  r.id = id;
  r.name = "Route " + id;
  r.strategy = vantrel::config::RouteStrategy(strategy);
  // These are ids as given to model(), such as "m1", without the "up-" prefix.
  r.model_ids = std::move(models);
  r.enabled = true;
  return r;
}

// Doubled braces are fmt's escape for literal ones. The text goes in unescaped, so a quote or
// backslash in it would break the JSON. Tests compare the logged token counts with the 10 and 5
// written here.
inline std::string chat_answer(std::string_view text) {
  return fmt::format(
      R"({{"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{{"index":0,"message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":10,"completion_tokens":5}}}})",
      text);
}

inline std::string messages_answer(std::string_view text) {
  return fmt::format(
      R"({{"id":"m1","type":"message","role":"assistant","model":"up","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","usage":{{"input_tokens":10,"output_tokens":5}}}})",
      text);
}

inline std::optional<HttpAnswer> post(std::uint16_t port, std::string_view path,
                                      std::string_view body, std::string_view headers = {}) {
  // Extra headers are appended as they are, so each one must end with its own "\r\n".
  std::string fields = "Content-Type: application/json\r\n" + std::string(headers);
  return http_exchange(port, http_request("POST", path, port, fields, body));
}

// Reads the database beside a running binary without opening a store
// (which would run the start-up migrations against the live document).
inline std::filesystem::path database(const TempHome& home) {
  return home.path() / ".vantrel" / "vantrel.db";
}

inline Result<std::vector<config::RequestLog>> read_rows(const TempHome& home) {
  auto connection = VANTREL_TRY(config::db::Connection::open(database(home)));
  // The id breaks ties between rows created at the same time, so rows[0] is the newest in a fixed
  // order.
  auto stmt = VANTREL_TRY(
      connection.prepare("SELECT data FROM request_logs ORDER BY created_at DESC, id DESC"));
  std::vector<config::RequestLog> rows;
  // A failed step or an unparsable row fails the whole read instead of returning a shortened list;
  // wait_until then tries again.
  while (VANTREL_TRY(stmt.step()))
    rows.push_back(VANTREL_TRY(json::from_text<config::RequestLog>(*stmt.text(0))));
  return rows;
}

inline Result<config::AppConfig> read_document(const TempHome& home) {
  auto connection = VANTREL_TRY(config::db::Connection::open(database(home)));
  auto stmt = VANTREL_TRY(connection.prepare("SELECT value FROM app_meta WHERE key = 'config'"));
  // A missing row is an error and not an empty configuration, so a waiting caller keeps polling.
  if (!VANTREL_TRY(stmt.step())) return fail("no configuration row");
  return config::parse_app_config(*stmt.text(0));
}

// Waits at most 10 seconds for `ready` over what `read` returns; fails the
// test when it never holds.
template <typename T>
T wait_until(const std::function<Result<T>()>& read, const std::function<bool(const T&)>& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Result<T> value = read();
    if (value && ready(*value)) return std::move(*value);
    // Checked only after a read, so at least one read happens and a value that becomes ready late
    // still counts.
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << (value ? std::string("condition never held") : value.error().chain());
      // The failure recorded above does not stop the test. The caller gets the last value read, or
      // an empty T if that read failed, and must check sizes before indexing.
      return value ? std::move(*value) : T{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The stored rows, newest first, once `count` exist.
inline std::vector<config::RequestLog> wait_for_rows(const TempHome& home, std::size_t count) {
  // More than `count` rows also satisfy the wait, so a test that needs an exact number has to
  // compare the size itself.
  return wait_until<std::vector<config::RequestLog>>(
      [&] { return read_rows(home); }, [&](const auto& rows) { return rows.size() >= count; });
}

// The stored route events, newest first, once `count` exist.
inline std::vector<config::RouteEvent> wait_for_events(const TempHome& home, std::size_t count) {
  // Route events are kept inside the configuration document, not in a table of their own, so the
  // whole document is read each time.
  auto document = wait_until<config::AppConfig>(
      [&] { return read_document(home); },
      [&](const config::AppConfig& c) { return c.events.size() >= count; });
  return document.events;
}

}  // namespace vantrel::testing
