/*
 * Sets up a gateway's stored configuration step by step and talks to it over HTTP, so a test reads
 * as setup, request and checks. The helpers that add providers, models and routes, and the one for
 * gateway settings, each change the configuration through edit. These parts are joined by id
 * strings: a model names its provider and a route names its models, and nothing here checks that
 * the ids exist. The two free functions at the end build upstream answers with fixed usage of 10
 * input and 5 output tokens, which the tests' token and cost checks rely on.
 */
#pragma once
// A gateway in process with fake upstream providers on loopback: providers
// and models are configured in the fixture's store and point at scripted
// FakeUpstream servers; agents' requests are written over real sockets.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "proxy/gateway_fixture.hpp"
#include "support/fake_upstream.hpp"

namespace vantrel::proxy::testing {

using vantrel::testing::FakeUpstream;
using vantrel::testing::http_request;
using vantrel::testing::HttpAnswer;
using vantrel::testing::HttpConnection;
using vantrel::testing::RecordedRequest;
using vantrel::testing::Reply;

inline constexpr std::string_view kJsonType = "Content-Type: application/json\r\n";

class ForwardTest : public GatewayTest {
 protected:
  // A provider at `upstream` speaking `api_type`, with `key` stored unless empty.
  void add_provider(const std::string& id, const FakeUpstream& upstream, std::string api_type,
                    std::string key = "sk-real-key",
                    config::ProviderKind kind = config::ProviderKind::OpenAiCompatible) {
    config::Provider p;
    p.id = id;
    p.name = "Provider " + id;
    p.kind = kind;
    p.base_url = upstream.url("/v1");
    p.api_type = std::move(api_type);
    p.enabled = true;
    edit([&](config::AppConfig& c) { c.providers.push_back(p); });
    // An empty key skips the write, which gives a test a provider without a stored key.
    // ASSERT_TRUE returns from this helper alone, so after a failed write the calling test goes
    // on.
    if (!key.empty()) {
      ASSERT_TRUE(store_->write_secret(config::provider_account(id), key));
    }
  }

  void add_model(const std::string& id, const std::string& provider_id, double input_price = 0,
                 double output_price = 0) {
    config::Model m;
    m.id = id;
    m.provider_id = provider_id;
    // Model "m1" is sent upstream as "up-m1"; tests strip the prefix to get from a recorded body
    // back to the configured id.
    m.model_id = "up-" + id;
    m.name = "Model " + id;
    m.enabled = true;
    m.input_cost_per_million = input_price;
    m.output_cost_per_million = output_price;
    edit([&](config::AppConfig& c) { c.models.push_back(m); });
  }

  void add_route(const std::string& id, std::string strategy, std::vector<std::string> models) {
    config::RouteRule r;
    r.id = id;
    r.name = "Route " + id;
    r.strategy = vantrel::config::RouteStrategy(strategy);
    r.model_ids = std::move(models);
    r.enabled = true;
    edit([&](config::AppConfig& c) { c.routes.push_back(r); });
  }

  void gateway_settings(const std::function<void(config::GatewaySettings&)>& change) {
    edit([&](config::AppConfig& c) { change(c.gateway); });
  }

  std::optional<HttpAnswer> post(std::string_view path, std::string_view body,
                                 std::string_view headers = {}) {
    // `headers` is appended as it stands, so each extra header line must end in its own CRLF, as
    // kJsonType does.
    std::string fields = std::string(kJsonType) + std::string(headers);
    return exchange(http_request("POST", path, port(), fields, body));
  }

  // The route events, once `count` are stored (they are written off the
  // answer's path), newest first.
  std::vector<config::RouteEvent> events(std::size_t count) {
    // A wait that runs out fails the test but does not end it, so the list returned may hold fewer
    // than `count` events.
    EXPECT_TRUE(eventually([&] { return store_->read().events.size() >= count; }));
    return store_->read().events;
  }

  static boost::json::value parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    // Text that is not JSON yields a null value, on which at() throws, rather than an empty
    // optional being read.
    return value ? *value : boost::json::value();
  }
};

// Compact chat-completions answers and events of a fake upstream.
inline std::string chat_completion(std::string_view text, std::string_view model = "up-m1") {
  // `text` and `model` go in unescaped, so they must hold no quotes or backslashes. Doubled braces
  // are fmt's way to write one literal brace.
  return fmt::format(
      R"({{"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"{}","choices":[{{"index":0,"message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}}})",
      model, text);
}

inline std::string messages_completion(std::string_view text, std::string_view model = "up-m1") {
  return fmt::format(
      R"({{"id":"msg_1","type":"message","role":"assistant","model":"{}","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","usage":{{"input_tokens":10,"output_tokens":5}}}})",
      model, text);
}

}  // namespace vantrel::proxy::testing
