/*
 * Checks what a speed probe sends and how its results are presented, without any network traffic.
 * For each protocol the JSON body, path and endpoint name are fixed as whole strings, and headers
 * are compared in order for several provider kinds and keys. The remaining tests cover which
 * content types count as an event stream, the JSON form of Job and View, and how a Runner builds a
 * View from a config alone.
 */
#include "performance/probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "common/json.hpp"
#include "common/time.hpp"
#include "performance/runner.hpp"

namespace vantrel::performance {
namespace {

using protocol::Protocol;

TEST(ProbeBody, EachProtocolAsksForAShortStreamWithKeysInByteOrder) {
  // Bodies are compared as text, so key order counts. Responses takes its prompt as a plain input
  // string and names its limit max_output_tokens. Only chat completions carries stream_options,
  // because that protocol streams token usage only on request.
  const struct {
    Protocol protocol;
    std::string_view path;
    std::string_view endpoint;
    std::string_view body;
  } cases[] = {
      {Protocol::ChatCompletions, "/v1/chat/completions", "chat/completions",
       R"({"max_tokens":128,"messages":[{"content":"Count from 1 to 40, separated by spaces. Do not explain.",)"
       R"("role":"user"}],"model":"up/m","stream":true,"stream_options":{"include_usage":true}})"},
      {Protocol::Responses, "/v1/responses", "responses",
       R"({"input":"Count from 1 to 40, separated by spaces. Do not explain.","max_output_tokens":128,)"
       R"("model":"up/m","stream":true})"},
      {Protocol::Messages, "/v1/messages", "messages",
       R"({"max_tokens":128,"messages":[{"content":"Count from 1 to 40, separated by spaces. Do not explain.",)"
       R"("role":"user"}],"model":"up/m","stream":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(probe_body(c.protocol, "up/m")), c.body);
    EXPECT_EQ(protocol_path(c.protocol), c.path);
    EXPECT_EQ(probe_endpoint(c.protocol), c.endpoint);
  }
}

TEST(ProbeHeaders, KeyPlacementByProtocolAndKind) {
  const resilience::Headers common = {{"content-type", "application/json"},
                                      {"accept", "text/event-stream"},
                                      {"user-agent", "Vantrel/ModelTest"},
                                      {"HTTP-Referer", std::string(kProductWebAddress)},
                                      {"X-Title", "Vantrel"}};
  // Joins name and value into one string, so that order, names and values are compared together
  // and print readably on failure. The sensitive flag is not part of it and is checked separately.
  auto names = [](const resilience::Headers& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.name + "=" + h.value);
    return out;
  };

  auto chat =
      probe_headers(Protocol::ChatCompletions, config::ProviderKind::OpenAiCompatible, "sk-1");
  ASSERT_TRUE(chat);
  resilience::Headers expected = common;
  expected.push_back({"Authorization", "Bearer sk-1"});
  EXPECT_EQ(names(*chat), names(expected));
  // The key header is added last, which is why back() finds it.
  EXPECT_TRUE(chat->back().sensitive);

  // The protocol decides where the key goes: Messages uses x-api-key, without an Authorization
  // header, for an OpenRouter provider too.
  auto messages = probe_headers(Protocol::Messages, config::ProviderKind::OpenRouter, "sk-2");
  ASSERT_TRUE(messages);
  expected = common;
  expected.push_back({"anthropic-version", "2023-06-01"});
  expected.push_back({"x-api-key", "sk-2"});
  EXPECT_EQ(names(*messages), names(expected));
  EXPECT_TRUE(messages->back().sensitive);

  // An ollama provider sends no key, even when one is stored.
  auto local = probe_headers(Protocol::Responses, config::ProviderKind::Ollama, "sk-3");
  ASSERT_TRUE(local);
  EXPECT_EQ(names(*local), names(common));

  // A kind that needs a key fails here, before a request could be built.
  auto missing =
      probe_headers(Protocol::Responses, config::ProviderKind::OpenAiCompatible, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing API key");
}

TEST(ProbeEventStream, ContentTypeMustBeVisibleTextContainingTheType) {
  // The value must contain the type in lower case and hold only ASCII text or tabs; a control byte
  // or a byte of é rules it out even though the type is there. The explicit length 18 is the 17
  // characters of text/event-stream plus the \x01.
  const std::pair<std::string_view, bool> cases[] = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", true},
      {"application/x.text/event-stream", true},  // anywhere in the value
      {"text/event-stream;\tq=1", true},          // tabs are text
      {"application/json", false},
      {"", false},
      {"TEXT/EVENT-STREAM", false},
      {std::string_view("text/event-stream\x01", 18), false},
      {"text/event-stream\xc3\xa9", false},
  };
  for (const auto& [type, expected] : cases)
    EXPECT_EQ(is_probe_event_stream(type), expected) << type;
}

TEST(PerformanceView, JsonKeysInDeclaredOrder) {
  // A default Job writes its empty error as null instead of leaving the key out.
  Job job;
  EXPECT_EQ(json::to_json(job),
            R"({"running":false,"completed":0,"completed_models":0,"total_models":0,"total":0,)"
            R"("current_models":[],"error":null})");
  job = {.running = true,
         .completed = 4,
         .completed_models = 1,
         .total_models = 2,
         .total = 6,
         .current_models = {"b"},
         .error = std::string(kSomeTestsFailed)};
  // The default Summary shows what a model without samples looks like: the times and the speed are
  // null, the success rate is 0.0 and stale is true.
  View view{.settings = {1, false, 45}, .models = {{"m", Summary{}}}, .job = job};
  EXPECT_EQ(
      json::to_json(view),
      R"({"settings":{"version":1,"enabled":false,"interval_minutes":45},)"
      R"("models":{"m":{"first_content_ms":null,"duration_ms":null,"tokens_per_second":null,)"
      R"("success_rate":0.0,"samples":0,"last_test_at":null,"stale":true}},)"
      R"("job":{"running":true,"completed":4,"completed_models":1,"total_models":2,"total":6,)"
      R"("current_models":["b"],"error":"Some speed tests failed. Check model availability and credentials."}})");
}

TEST(PerformanceView, OneSummaryPerModelWithAProviderEnabledOrNot) {
  boost::asio::io_context io;
  auto runner = Runner::create(io.get_executor());
  config::AppConfig c;
  c.performance_settings = {1, true, 30};
  c.providers = {config::Provider{.id = "p", .enabled = false}};
  config::Model m;
  m.id = "off";
  m.provider_id = "p";
  // Both models are alike except for the provider they name. The provider of "off" exists but is
  // disabled, and the model still gets a summary; "deleted" matches no provider, so orphan is left
  // out and one entry remains.
  config::Model orphan = m;
  orphan.id = "orphan";
  orphan.provider_id = "deleted";
  c.models = {m, orphan};
  Sample s;
  s.at = time::now_epoch_ms();
  // Taken from the same model and provider that go into the config, so the sample matches the
  // current settings.
  s.fingerprint = fingerprint(m, c.providers[0]);
  s.success = true;
  s.duration_ms = 300;
  s.probe = true;
  c.performance_samples["off"] = {s};

  View view = runner->view(c);
  EXPECT_EQ(view.settings, c.performance_settings);
  ASSERT_EQ(view.models.size(), 1u);
  EXPECT_EQ(view.models.at("off").samples, 1u);
  EXPECT_EQ(view.models.at("off").duration_ms, 300.0);
  // No run was started, so the view carries a default Job.
  EXPECT_EQ(view.job, Job{});
}

}  // namespace
}  // namespace vantrel::performance
