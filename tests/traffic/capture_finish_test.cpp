#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fixtures.hpp"

namespace vantrel::traffic {
namespace {

using protocol::Protocol;
using testing::model;
using testing::open_capture;
using testing::provider;
using testing::routed_capture;

constexpr std::string_view kMessagesUsage =
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":100,"
    "\"cache_read_input_tokens\":50%s}}}\n\n"
    "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":20}}\n\n"
    "data: {\"type\":\"message_stop\"}\n\n";

std::string messages_stream(std::string_view extra_usage) {
  std::string s(kMessagesUsage);
  s.replace(s.find("%s"), 2, extra_usage);
  return s;
}

TEST(CaptureOpen, RecordOfTheRequest) {
  Capture c = open_capture(R"({"model":"vantrel/auto","stream":true,"n":3})",
                           {{"user-agent", "codex_cli/0.1"}});
  const RequestLog& log = c.log();
  EXPECT_EQ(log.status, "pending");
  EXPECT_EQ(log.agent, "Codex");
  EXPECT_EQ(log.endpoint, "chat/completions");
  EXPECT_EQ(log.requested_model, "vantrel/auto");
  EXPECT_TRUE(log.streaming);
  EXPECT_TRUE(std::regex_match(
      log.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << log.id;
  EXPECT_TRUE(std::regex_match(
      log.created_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << log.created_at;

  Capture odd = open_capture(R"({"model":5,"stream":"yes"})");
  EXPECT_EQ(odd.log().requested_model, "");
  EXPECT_FALSE(odd.log().streaming);
  EXPECT_NE(odd.log().id, log.id);
}

TEST(CaptureFinish, Status) {
  struct Case {
    const char* name;
    std::uint16_t status;
    bool sse;
    bool done;
    std::string error;
    bool completed;
    std::string expected_status;
    std::string expected_error;
  };
  const std::string disconnected(kClientDisconnected);
  const Case cases[] = {
      {"json body ends", 200, false, false, "", true, "success", ""},
      {"json body dropped", 200, false, false, "", false, "cancelled", disconnected},
      {"stream ends with completion", 200, true, true, "", true, "success", ""},
      {"stream ends without completion", 200, true, false, "", true, "error",
       std::string(kStreamEndedEarly)},
      {"agent leaves after completion", 200, true, true, "", false, "success", ""},
      {"agent leaves mid-stream", 200, true, false, "", false, "cancelled", disconnected},
      {"gateway's own 503", 503, false, false, "", true, "error", "Request failed (HTTP 503)"},
      {"not 2xx, dropped", 302, false, false, "", false, "error", "Request failed (HTTP 302)"},
      {"upstream API error", 429, false, false, std::string(kUpstreamApiError), true, "error",
       std::string(kUpstreamApiError)},
      {"transfer failed", 200, true, true, std::string(kTransferFailed), false, "error",
       std::string(kTransferFailed)},
      {"disconnect text already set", 200, true, false, disconnected, false, "cancelled",
       disconnected},
      {"disconnect text on a completed body", 200, true, false, disconnected, true, "error",
       disconnected},
  };
  for (const Case& c : cases) {
    Capture capture = routed_capture(Protocol::ChatCompletions, c.sse);
    capture.log().status_code = c.status;
    if (c.done) capture.bytes("data: [DONE]\n\n");
    capture.log().error = c.error;
    const RequestLog log = capture.finish(c.completed);
    EXPECT_EQ(log.status, c.expected_status) << c.name;
    EXPECT_EQ(log.error, c.expected_error) << c.name;
  }
}

TEST(CaptureFinish, NonStreamedBody) {
  Capture ok = routed_capture(Protocol::ChatCompletions, false);
  ok.bytes(R"({"choices":[],"usage":{"prompt_tokens":10,)");
  ok.bytes(R"("completion_tokens":5}})");
  RequestLog log = ok.finish(true);
  EXPECT_EQ(log.status, "success");
  EXPECT_EQ(log.input_tokens, 10u);
  EXPECT_EQ(log.output_tokens, 5u);
  EXPECT_DOUBLE_EQ(*log.estimated_cost, (5 * 15.0 + 10 * 3.0) / 1e6);
  EXPECT_FALSE(log.first_content_ms);  // only streamed answers have one

  Capture rejected = routed_capture(Protocol::Messages, false);
  rejected.log().status_code = 429;
  rejected.bytes(R"({"type":"error","error":{"type":"rate_limit_error"}})");
  rejected.end_body();
  log = rejected.finish(true);
  EXPECT_EQ(log.status, "error");
  EXPECT_EQ(log.error, kUpstreamApiError);

  // Past 16 MiB the body is discarded: neither its usage nor its error is read.
  Capture big = routed_capture(Protocol::ChatCompletions, false);
  std::string body =
      R"({"error":{"message":"x"},"usage":{"prompt_tokens":1,"completion_tokens":1},"pad":")";
  body.append(kMaxKeptBody - body.size() - 2, 'a');
  body += "\"}";
  ASSERT_EQ(body.size(), kMaxKeptBody);
  big.bytes(body);
  big.bytes(" ");
  log = big.finish(true);
  EXPECT_EQ(log.status, "success");
  EXPECT_FALSE(log.input_tokens);

  // Exactly 16 MiB is still read.
  Capture full = routed_capture(Protocol::ChatCompletions, false);
  full.bytes(body);
  EXPECT_EQ(full.finish(true).error, kUpstreamApiError);

  // A truncated body is ignored.
  Capture cut = routed_capture(Protocol::ChatCompletions, false);
  cut.bytes(R"({"usage":{"prompt_tokens":10,"completion_to)");
  log = cut.finish(false);
  EXPECT_EQ(log.status, "cancelled");
  EXPECT_FALSE(log.input_tokens);
}

TEST(CaptureFinish, TokensAndCost) {
  struct Case {
    const char* name;
    Protocol protocol;
    std::string stream;
    config::Model model;
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> output;
    std::uint64_t cache_read;
    std::uint64_t cache_write;
    std::optional<double> cost;
  };
  config::Model input_unknown = model();
  input_unknown.input_price_known = false;
  config::Model free_input = model();
  free_input.input_cost_per_million = 0;
  config::Model known_free_input = free_input;
  known_free_input.input_price_known = true;
  config::Model no_cache_price = model();
  no_cache_price.cache_cost_per_million = 0;

  const std::string chat_usage =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":100,"
      "\"prompt_tokens_details\":{\"cached_tokens\":400}}}\n\n";
  const std::string chat_no_usage =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\n";
  const std::string chat_no_cache =
      "data: "
      "{\"choices\":[],\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":100}}\n\ndata: "
      "[DONE]\n\n";
  const std::string responses_complete =
      "data: "
      "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":30,\"output_"
      "tokens\":7}}}\n\n";
  const std::string responses_partial =
      "data: "
      "{\"type\":\"response.in_progress\",\"response\":{\"usage\":{\"input_tokens\":30,\"output_"
      "tokens\":7}}}\n\n";

  const Case cases[] = {
      {"messages with cache reads", Protocol::Messages, messages_stream(""), model(), 150, 20, 50,
       0, 0.000615},
      {"messages with cache writes", Protocol::Messages,
       messages_stream(",\"cache_creation_input_tokens\":10"), model(), 160, 20, 50, 10,
       std::nullopt},
      {"chat with cached tokens", Protocol::ChatCompletions, chat_usage, model(), 1000, 100, 400, 0,
       (100 * 15.0 + (600 * 3.0 + 400 * 0.3)) / 1e6},
      {"chat without usage", Protocol::ChatCompletions, chat_no_usage, model(), std::nullopt,
       std::nullopt, 0, 0, std::nullopt},
      {"responses usage on completion", Protocol::Responses, responses_complete, model(), 30, 7, 0,
       0, (7 * 15.0 + 30 * 3.0) / 1e6},
      {"responses stream broken before completion", Protocol::Responses, responses_partial, model(),
       std::nullopt, std::nullopt, 0, 0, std::nullopt},
      {"input price flagged unknown", Protocol::ChatCompletions, chat_no_cache, input_unknown, 1000,
       100, 0, 0, std::nullopt},
      {"input price 0 without flag", Protocol::ChatCompletions, chat_no_cache, free_input, 1000,
       100, 0, 0, std::nullopt},
      {"input price 0 flagged known", Protocol::ChatCompletions, chat_no_cache, known_free_input,
       1000, 100, 0, 0, 100 * 15.0 / 1e6},
      {"cache reads without a cache price", Protocol::ChatCompletions, chat_usage, no_cache_price,
       1000, 100, 400, 0, std::nullopt},
      {"no cache reads, no cache price needed", Protocol::ChatCompletions, chat_no_cache,
       no_cache_price, 1000, 100, 0, 0, (100 * 15.0 + 1000 * 3.0) / 1e6},
  };
  for (const Case& c : cases) {
    Capture capture = routed_capture(c.protocol, true, c.model);
    capture.bytes(c.stream);
    const RequestLog log = capture.finish(true);
    EXPECT_EQ(log.input_tokens, c.input) << c.name;
    EXPECT_EQ(log.output_tokens, c.output) << c.name;
    EXPECT_EQ(log.cache_read_tokens, c.cache_read) << c.name;
    EXPECT_EQ(log.cache_write_tokens, c.cache_write) << c.name;
    ASSERT_EQ(log.estimated_cost.has_value(), c.cost.has_value()) << c.name;
    if (c.cost) {
      EXPECT_DOUBLE_EQ(*log.estimated_cost, *c.cost) << c.name;
    }
  }
}

TEST(CaptureFinish, UsageCountsTakeOnlyUnsignedIntegers) {
  struct Case {
    const char* usage;
    std::optional<std::uint64_t> input;
  };
  const Case cases[] = {
      {R"({"prompt_tokens":10,"completion_tokens":1})", 10},
      {R"({"input_tokens":10,"output_tokens":1})", 10},
      // A present "prompt_tokens" decides even when it is unusable.
      {R"({"prompt_tokens":"10","input_tokens":10,"completion_tokens":1})", std::nullopt},
      {R"({"prompt_tokens":-1,"completion_tokens":1})", std::nullopt},
      {R"({"prompt_tokens":1.5,"completion_tokens":1})", std::nullopt},
      {R"({"prompt_tokens":10})", std::nullopt},  // no output count: not kept
  };
  for (const Case& c : cases) {
    Capture capture = routed_capture(Protocol::ChatCompletions, false);
    capture.bytes(std::string(R"({"usage":)") + c.usage + "}");
    EXPECT_EQ(capture.finish(true).input_tokens, c.input) << c.usage;
  }

  // Messages input saturates instead of wrapping.
  Capture huge = routed_capture(Protocol::Messages, false);
  huge.bytes(
      R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":5,"output_tokens":1}})");
  EXPECT_EQ(huge.finish(true).input_tokens, std::numeric_limits<std::uint64_t>::max());
}

TEST(CaptureRoute, SecondAttemptStartsAfresh) {
  Capture capture = routed_capture(Protocol::ChatCompletions, true);
  capture.bytes(
      "data: "
      "{\"choices\":[{\"delta\":{\"content\":\"x\"}}],\"usage\":{\"prompt_tokens\":5,\"completion_"
      "tokens\":1}}\n\n");
  capture.bytes("data: {\"error\":{\"message\":\"boom\"}}\n\ndata: [DONE]\n\ndata: {\"choices\":[");
  capture.log().attempts.push_back(Attempt{"Provider One", "upstream-m1", 500, 12});
  ASSERT_EQ(capture.log().error, kUpstreamApiError);

  config::Model second = model("m2", "Model Two");
  second.input_price_known = false;
  capture.route(second, provider("p2", "Provider Two"), "qel", "Asked Qel");
  const RequestLog& log = capture.log();
  EXPECT_EQ(log.error, "");
  EXPECT_FALSE(log.first_byte_ms);
  EXPECT_FALSE(log.first_content_ms);
  EXPECT_FALSE(log.input_tokens);
  EXPECT_FALSE(capture.done());
  EXPECT_FALSE(capture.usage_final());
  EXPECT_FALSE(capture.pricing());
  EXPECT_EQ(log.performance_model_id, "m2");
  EXPECT_EQ(log.performance_fingerprint,
            R"(["p1","upstream-m2","https://api.example.test/v1","",""])");
  EXPECT_EQ(log.provider_name, "Provider Two");
  EXPECT_EQ(log.model_name, "Model Two");
  EXPECT_EQ(log.model_id, "upstream-m2");
  EXPECT_EQ(log.source, "qel");
  EXPECT_EQ(log.reason, "Asked Qel");
  EXPECT_EQ(log.attempts.size(), 1u);

  // The half-read line of the first answer is gone: the second reads cleanly.
  capture.bytes("data: [DONE]\n\n");
  EXPECT_TRUE(capture.done());
  EXPECT_EQ(capture.finish(true).status, "success");
}

TEST(CaptureRoute, Pricing) {
  Capture capture = open_capture();
  capture.route(model(), provider(), "local", "");
  EXPECT_EQ(capture.pricing(), (Pricing{3, 15, 0.3}));

  config::Model no_cache = model();
  no_cache.cache_cost_per_million = 0;
  capture.route(no_cache, provider(), "local", "");
  EXPECT_EQ(capture.pricing(), (Pricing{3, 15, std::nullopt}));

  config::Model output_unknown = model();
  output_unknown.output_price_known = false;
  capture.route(output_unknown, provider(), "local", "");
  EXPECT_FALSE(capture.pricing());
}

TEST(CaptureRoutingRule, RouteFields) {
  config::AppConfig config;
  config.policy.decision_preference = "speed";
  config::RouteRule fixed;
  fixed.id = "work";
  fixed.strategy = vantrel::config::RouteStrategy::Fixed;
  config::RouteRule qel;
  qel.id = "smart";
  qel.strategy = vantrel::config::RouteStrategy::Qel;
  config::RouteRule qel_own = qel;
  qel_own.id = "own";
  qel_own.automatic_policy = config::RoutingPolicy{};
  qel_own.automatic_policy->decision_preference = "";
  config.routes = {fixed, qel, qel_own};

  struct Case {
    std::string requested;
    std::string id;
    std::string strategy;
    std::string preference;
  };
  const Case cases[] = {
      {"vantrel/work", "work", "fixed", ""},
      {"vantrel/smart", "smart", "qel", "speed"},
      {"vantrel/own", "own", "qel", "balanced"},
      {"vantrel/auto", "auto", "auto", ""},
      {"vantrel/ghost", "ghost", "", ""},
      {"vantrel/", "", "", ""},
      {"vantrel/model/m1", "", "", ""},
      {"Vantrel/work", "", "", ""},
      {"gpt-4o", "", "", ""},
  };
  for (const Case& c : cases) {
    RequestLog log;
    log.route_id = log.route_strategy = log.route_preference = "stale";
    Capture::routing_rule(log, config, c.requested);
    EXPECT_EQ(log.route_id, c.id) << c.requested;
    EXPECT_EQ(log.route_strategy, c.strategy) << c.requested;
    EXPECT_EQ(log.route_preference, c.preference) << c.requested;
  }

  config::RouteRule auto_rule;
  auto_rule.id = "auto";
  auto_rule.strategy = vantrel::config::RouteStrategy::RoundRobin;
  config.routes.push_back(auto_rule);
  RequestLog log;
  Capture::routing_rule(log, config, "vantrel/auto");
  EXPECT_EQ(log.route_strategy, "round_robin");

  // The display names of a model request are filled on the way.
  config.models = {model()};
  config.providers = {provider()};
  RequestLog named;
  Capture::routing_rule(named, config, "vantrel/model/m1");
  EXPECT_EQ(named.model_name, "Model One");
  EXPECT_EQ(named.provider_name, "Provider One");
}

TEST(CaptureShared, ObserveAndRespond) {
  SharedCapture shared = Capture::create("responses", boost::json::parse("{}"), {});
  {
    auto c = shared.lock();
    c->route(model(), provider(), "local", "");
    c->set_sse(true);
    c->set_protocol(Protocol::Responses);
  }
  shared.observe("data: {\"type\":\"response.completed\"}\n\n");
  shared.observe_failure();
  const std::string id = shared.respond(200);
  const RequestLog log = shared.lock()->finish(true);
  EXPECT_EQ(id, log.id);
  EXPECT_EQ(log.status_code, 200);
  EXPECT_EQ(log.status, "error");
  EXPECT_EQ(log.error, kUpstreamInterrupted);
}

TEST(CaptureShared, EventStreamContentType) {
  EXPECT_TRUE(is_event_stream("text/event-stream"));
  EXPECT_TRUE(is_event_stream("text/event-stream; charset=utf-8"));
  EXPECT_FALSE(is_event_stream("Text/Event-Stream"));
  EXPECT_FALSE(is_event_stream("application/json"));
  EXPECT_FALSE(is_event_stream("text/event-stream; x=\xc3\xa9"));
}

}  // namespace
}  // namespace vantrel::traffic
