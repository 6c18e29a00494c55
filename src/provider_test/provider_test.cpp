/*
 * Runs one provider test from draft to verdict. The draft is checked first, then a key is chosen,
 * and from these the request is built and sent through a client made from the stored gateway
 * settings. The body is collected chunk by chunk under a time and a size limit before it is judged
 * as a whole. Each failing step ends the run with its own message.
 */
#include "provider_test/provider_test.hpp"

#include <chrono>

#include "common/json.hpp"
#include "config/provider_checks.hpp"
#include "config/text.hpp"
#include "provider_test/request.hpp"
#include "provider_test/status_line.hpp"
#include "provider_test/validate.hpp"
#include "resilience/client.hpp"

namespace vantrel::provider_test {
namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kBudget{30};

bool blank(const std::optional<std::string>& text) {
  return !text || config::trim(*text).empty();
}

// The key to send: the typed one, else the saved provider's own when the
// draft's request would go to the same address as the saved record's.
std::optional<std::string> choose_key(const config::ConfigStore& store,
                                      const config::Provider& draft,
                                      std::optional<std::string> typed, std::string_view path) {
  // A typed key is returned untrimmed; trimming here only decides whether it counts as given.
  if (!blank(typed)) return typed;
  const auto config = store.read();
  for (const auto& saved : config.providers) {
    if (saved.id != draft.id) continue;
    // Comparing the built addresses, not the raw base URLs, ignores spelling differences that lead
    // to the same request: a base with and without a trailing "/v1/" still matches.
    if (test_url(saved.base_url, path) != test_url(draft.base_url, path)) return std::nullopt;
    return store.read_secret(config::provider_account(saved.id));
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<std::string>> test_provider_draft(const config::ConfigStore& store,
                                                         config::Provider provider,
                                                         std::optional<std::string> key) {
  if (auto valid = config::validate_provider(provider); !valid)
    co_return fail(std::move(valid.error()));
  if (config::trim(provider.test_model).empty()) co_return fail("Enter a test model");
  auto endpoint = test_endpoint(provider.api_type);
  if (!endpoint) co_return fail(std::move(endpoint.error()));
  const auto chosen = choose_key(store, provider, std::move(key), endpoint->path);
  // The explicit length 3 keeps the NUL in the set, since a view made from the bare literal would
  // stop before it. The untrimmed key is searched, so a line break at its end is refused too.
  if (chosen && chosen->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    co_return fail("API key must not contain line breaks or NUL bytes");
  }

  resilience::Request request;
  request.url = test_url(provider.base_url, endpoint->path);
  request.headers = test_headers(endpoint->protocol, chosen);
  request.headers.push_back({"content-type", "application/json"});
  request.body =
      json::write(boost::json::value(test_body(endpoint->protocol, provider.test_model)));

  auto client = resilience::client(store.read().gateway);
  if (!client) co_return fail(std::move(client.error()));
  // One deadline covers the send and all body reads, so a slow trickle of chunks cannot extend the
  // test. The local copy is needed because the request is moved away below.
  const auto deadline = steady_clock::now() + kBudget;
  request.deadline = deadline;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail("Connection failed or timed out. Check the base URL and network.");

  const auto status = response->status();
  std::string body;
  while (true) {
    auto left = std::max(deadline - steady_clock::now(), steady_clock::duration::zero());
    auto chunk = co_await response->next_chunk(left);
    if (!chunk) {
      co_return failf(
          "Provider returned HTTP {}\nFailed to read response body (connection interrupted or "
          "timed out).",
          status_line(status));
    }
    if (!*chunk) break;
    // The body never exceeds the limit, so this subtraction cannot wrap. With 262,000 of 262,144
    // bytes read, a chunk of 144 still fits and one of 145 fails before it is appended.
    if ((*chunk)->size() > kMaxTestResponseBytes - body.size()) {
      co_return failf("Provider returned HTTP {}\nResponse body exceeds the test limit (256 KiB).",
                      status_line(status));
    }
    body += **chunk;
  }
  if (auto judged = validate(status, body, chosen); !judged)
    co_return fail(std::move(judged.error()));
  co_return std::string(kSucceeded);
}

}  // namespace vantrel::provider_test
