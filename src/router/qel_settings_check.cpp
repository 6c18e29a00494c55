/*
 * Tries out routing settings by sending one fixed sample request through the same `ask_qel`
 * exchange that real routing can use. `test_qel_settings` validates the policy, finds a key,
 * places the policy into a copy of the stored configuration and builds a client from that copy's
 * gateway settings. `probe_qel` then selects candidates, asks the service and returns the chosen
 * model's name.
 */
#include "router/qel_settings_check.hpp"

#include <utility>

#include "config/text.hpp"
#include "resilience/client.hpp"
#include "router/candidates.hpp"
#include "router/classify.hpp"
#include "router/qel_endpoint.hpp"

namespace vantrel::router {

RoutePreviewInput qel_sample_request() {
  return RoutePreviewInput{
      .prompt = "Analyze a small code change",
      .endpoint = "chat/completions",
      .requires_tools = true,
      .requires_vision = false,
      .estimated_context_tokens = 4096,
      .requested_model = std::nullopt,
  };
}

boost::asio::awaitable<Result<std::string>> probe_qel(const resilience::Client& client,
                                                      const config::AppConfig& config,
                                                      std::string key,
                                                      const PerformanceSource& performance,
                                                      QelTimeouts timeouts) {
  const RoutePreviewInput sample = qel_sample_request();
  // The candidates, sample and classification are passed on by span or reference, so they must
  // stay in this coroutine's frame until `ask_qel` completes.
  const std::vector<Candidate> candidates = eligible_models(config, sample);
  if (candidates.empty()) co_return fail("Add an enabled model before testing Qel");
  const Classification classification = classify(sample);
  auto choice = co_await ask_qel(&client, config, sample, candidates, classification, key,
                                 performance, timeouts);
  if (!choice) co_return fail(std::move(choice.error()));
  // Two layers are unwrapped: an error means the exchange failed, while an empty optional means it
  // completed without a usable choice.
  if (!*choice) co_return fail("Qel did not return a valid candidate ID");
  co_return (*choice)->candidate.model->name;
}

boost::asio::awaitable<Result<std::string>> test_qel_settings(const config::ConfigStore& store,
                                                              config::RoutingPolicy policy,
                                                              std::optional<std::string> api_key,
                                                              const PerformanceSource& performance,
                                                              QelTimeouts timeouts) {
  // Checked before the key is looked up, so a bad endpoint is reported even when no key has been
  // entered.
  if (auto valid = validate_qel_policy(policy); !valid) co_return fail(std::move(valid.error()));

  std::optional<std::string> key;
  // A key of blanks counts as not entered, so the stored one is read instead.
  if (api_key && !config::trim(*api_key).empty()) {
    key = std::move(api_key);
  } else {
    key = store.read_secret(config::kQelAccount);
  }
  if (!key) co_return fail("Enter a Qel access key");

  config::AppConfig copy = store.read();
  // Replaced in the local copy alone; models and gateway settings remain the stored ones.
  copy.policy = std::move(policy);
  auto client = resilience::client(copy.gateway);
  if (!client) co_return fail(std::move(client.error()));

  // Trimming applies to a stored key as well as an entered one, so " abc " is sent as "abc".
  auto probed = co_await probe_qel(*client, copy, config::trimmed(*key), performance, timeouts);
  if (!probed) {
    co_return fail(std::move(probed.error())
                       .context("Qel test failed: check the endpoint, model ID, credentials and "
                                "returned candidate ID"));
  }
  co_return std::move(*probed);
}

}  // namespace vantrel::router
