#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <regex>

#include "common/record.hpp"
#include "config/app_config.hpp"

namespace vantrel::config {
namespace {

// The message of reading `text` as T, or "ok".
template <typename T>
std::string read_message(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error().message();
}

// Reading error without the trailing position.
template <typename T>
std::string read_reason(std::string_view text) {
  std::string m = read_message<T>(text);
  auto at = m.find(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

constexpr const char* kPolicy =
    R"({"mode":"auto","prefer_local":false,"use_qel_when_ambiguous":true,"qel_endpoint":"https://q/api/alpha/decisions"})";

std::string minimal_document(std::string_view extra = "") {
  return std::string(R"({"install_id":"i","port":9527,"providers":[],"models":[],"policy":)") +
         kPolicy + std::string(extra) + "}";
}

TEST(AppConfigRead, MissingRequiredKeysInDeclaredOrder) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"{}", "missing field `install_id`"},
      {R"({"install_id":"x"})", "missing field `port`"},
      {R"({"models":[],"providers":[],"port":1})", "missing field `install_id`"},
      // Members are read in text order: a bad nested record fails before absent keys are named.
      {R"({"policy":{},"models":[],"providers":[],"port":1})", "missing field `mode`"},
      // The camelCase form of a key is an unknown key, skipped.
      {R"({"installId":"x","port":1,"providers":[],"models":[],"policy":)" + std::string(kPolicy) +
           "}",
       "missing field `install_id`"},
      {minimal_document(R"(,"routes":null)"), "invalid type: null, expected a sequence"},
      {minimal_document(R"(,"port":1)"), "duplicate field `port`"},
      {R"({"install_id":"i","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"install_id":"i","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"install_id":"i","port":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {minimal_document() + " x", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct AppConfig"},
      {minimal_document(R"(,"events":[{"id":"a"}])"), "missing field `created_at`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_reason<AppConfig>(c.text), c.reason) << c.text;
  }
}

TEST(AppConfigRead, ErrorsCarryLineAndColumn) {
  auto r = parse_app_config("{\n\"install_id\": 5}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid type: integer `5`, expected a string at line 2 column 15");
}

TEST(AppConfigRead, MinimalDocumentTakesDefaultsAndWritesEveryKey) {
  auto r = parse_app_config("  " + minimal_document() + "\n\t ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->performance_settings, (PerformanceSettings{1, true, 30}));
  EXPECT_EQ(r->gateway, GatewaySettings{});
  EXPECT_TRUE(r->routes.empty());
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(r->policy.qel_model, "");
  EXPECT_EQ(r->policy.decision_preference, "");
  EXPECT_FALSE(r->policy.savings_baseline_model_id);
  EXPECT_EQ(
      serialize(*r),
      R"({"performance_settings":{"version":1,"enabled":true,"interval_minutes":30},)"
      R"("performance_samples":{},"gateway":{"connect_timeout_seconds":10,"response_timeout_seconds":60,)"
      R"("stream_idle_seconds":120,"max_attempts":4,"failure_threshold":3,"cooldown_seconds":30,)"
      R"("proxy_mode":"system","proxy_url":""},"agent_catalogs":{},"agent_selections":{},)"
      R"("agent_auto_connect":{},"custom_agents":[],"routes":[],"install_id":"i","port":9527,)"
      R"("providers":[],"models":[],"policy":{"mode":"auto","prefer_local":false,)"
      R"("use_qel_when_ambiguous":true,"qel_endpoint":"https://q/api/alpha/decisions","qel_model":"",)"
      R"("decision_preference":"","has_vantrel_key":false,"savings_baseline_model_id":null},"events":[]})");
}

TEST(AppConfigRead, PresentPerformanceSettingsWithoutVersionReadVersionZero) {
  auto r = parse_app_config(
      minimal_document(R"(,"performance_settings":{"enabled":false,"interval_minutes":60})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->performance_settings, (PerformanceSettings{0, false, 60}));
}

TEST(AppConfigDefault, FreshInstallIdsAndEmptyLists) {
  AppConfig a = AppConfig::make_default();
  AppConfig b = AppConfig::make_default();
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.install_id, form));
  EXPECT_NE(a.install_id, b.install_id);
  EXPECT_EQ(a.port, 9527);
  EXPECT_TRUE(a.providers.empty() && a.models.empty() && a.routes.empty() && a.events.empty());
  EXPECT_EQ(a.policy.mode, RoutingMode::Auto);
  EXPECT_TRUE(a.policy.use_qel_when_ambiguous);
  EXPECT_EQ(a.policy.decision_preference, "balanced");
  EXPECT_TRUE(a.policy.qel_endpoint.ends_with("/api/alpha/decisions"));
  EXPECT_FALSE(a.policy.qel_model.empty());
}

// A document that sets every field, written out by hand in the stored form.
const std::string kFullDocument =
    R"({"performance_settings":{"version":1,"enabled":false,"interval_minutes":45},)"
    R"("performance_samples":{"m1":[{"at":1700000000000,"fingerprint":"[\"p1\",\"gpt\",\"https://x\",\"\",\"\"]",)"
    R"("success":true,"first_content_ms":120,"duration_ms":900,"output_tokens":null,"context_tokens":32,)"
    R"("probe":true,"requires_vision":false}]},)"
    R"("gateway":{"connect_timeout_seconds":5,"response_timeout_seconds":90,"stream_idle_seconds":30,)"
    R"("max_attempts":2,"failure_threshold":7,"cooldown_seconds":60,"proxy_mode":"custom","proxy_url":"http://proxy:3128"},)"
    R"("agent_catalogs":{"codex":[{"binding":"model/m1","id":"p1/gpt","name":"GPT"}]},)"
    R"("agent_selections":{"codex":"model/m1"},"agent_auto_connect":{"codex":true},)"
    R"("custom_agents":[{"config_path":"/home/u/.x.json","injection":{"template":"t","path":"p","api":"a"},)"
    R"("args":["--fast"],"icon":null,"id":"custom-1","name":"Mine","command":"mine"}],)"
    R"("routes":[{"all_models":false,"automatic_policy":{"mode":"observe","prefer_local":true,)"
    R"("use_qel_when_ambiguous":false,"qel_endpoint":"http://127.0.0.1:9/api/alpha/decisions","qel_model":"q",)"
    R"("decision_preference":"fastest","has_vantrel_key":false,"savings_baseline_model_id":"m1"},)"
    R"("model_settings":{"m1":{"priority":4294967295,"weight":0}},"id":"coding","name":"Coding",)"
    R"("strategy":"weighted","model_ids":["m1"],"enabled":true}],)"
    R"("install_id":"0e5c7d1e-2b7a-4c7e-9a51-6f3f1b2c3d4e","port":9526,)"
    R"("providers":[{"preset":"openai","api_type":"messages","test_model":"gpt","id":"p1","name":"P \"one\"",)"
    R"("kind":"openai_compatible","base_url":"https://x","enabled":true,"has_api_key":false}],)"
    R"("models":[{"input_price_known":true,"output_price_known":null,"cache_price_known":false,"api_type":"",)"
    R"("cache_cost_per_million":0.3,"id":"m1","provider_id":"p1","model_id":"gpt","name":"GPT","tier":"strong",)"
    R"("enabled":true,"supports_tools":false,"supports_vision":true,"supports_reasoning":true,)"
    R"("context_window":18446744073709551615,"input_cost_per_million":0.0,"output_cost_per_million":15.0}],)"
    R"("policy":{"mode":"assist","prefer_local":false,"use_qel_when_ambiguous":true,)"
    R"("qel_endpoint":"https://q/api/alpha/decisions","qel_model":"m","decision_preference":"cost",)"
    R"("has_vantrel_key":true,"savings_baseline_model_id":null},)"
    R"("events":[{"id":"r1","created_at":"2026-01-02T03:04:05.123+00:00","endpoint":"messages",)"
    R"("provider_name":"P","model_name":"GPT","reason":"Fixed route","source":"local",)"
    R"("estimated_input_tokens":1200,"estimated_cost":null,"estimated_savings":0.25,"success":true}]})";

TEST(AppConfigWrite, FullDocumentRoundTripsToTheSameBytes) {
  auto r = parse_app_config(kFullDocument);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(serialize(*r), kFullDocument);
  auto again = parse_app_config(serialize(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  // Values that reading must keep exactly.
  EXPECT_EQ(r->routes[0].strategy, RouteStrategy::Unknown);
  EXPECT_EQ(r->routes[0].strategy.text(), "weighted");
  EXPECT_EQ(r->routes[0].automatic_policy->decision_preference, "fastest");
  EXPECT_EQ(r->models[0].context_window, 18446744073709551615ull);
  EXPECT_EQ(r->providers[0].name, "P \"one\"");
}

TEST(AppConfigCopy, RuntimeFieldsTravelOnCopiesButAreNeverWritten) {
  AppConfig c = AppConfig::make_default();
  c.requested_output_tokens = 512;
  c.session_model_id = "m1";
  c.recent_logs.push_back(RequestLog{.id = "x"});
  AppConfig copy = c.clone().clone();
  EXPECT_EQ(copy.requested_output_tokens, 512u);
  EXPECT_EQ(copy.session_model_id, "m1");
  ASSERT_EQ(copy.recent_logs.size(), 1u);
  auto back = parse_app_config(serialize(c));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->requested_output_tokens);
  EXPECT_FALSE(back->session_model_id);
  EXPECT_TRUE(back->recent_logs.empty());
}

TEST(RequestedOutputTokens, FirstPresentKeyDecides) {
  struct Case {
    const char* body;
    std::optional<std::uint64_t> tokens;
  };
  const Case cases[] = {
      {R"({"max_completion_tokens":null,"max_tokens":512})", std::nullopt},
      {R"({"max_tokens":512})", 512},
      {R"({"max_output_tokens":1.5,"max_tokens":512})", std::nullopt},
      {R"({"max_output_tokens":-1})", std::nullopt},
      {R"({"max_output_tokens":0,"max_tokens":9})", 0},
      {R"({"max_completion_tokens":"7"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requested_output_tokens(boost::json::parse(c.body).as_object()), c.tokens) << c.body;
  }
}

TEST(ProviderRead, Cases) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"id":"p","name":"n","kind":"ollama","base_url":"u","enabled":true})", "ok"},
      {R"({"id":"p","name":"n","kind":"Ollama","base_url":"u","enabled":true})",
       "unknown variant `Ollama`, expected one of `openrouter`, `ollama`, `openai_compatible`"},
      {R"({"id":"p","name":"n","kind":null,"base_url":"u","enabled":true})",
       "invalid type: null, expected enum ProviderKind"},
      {R"({"id":"p","name":"n","kind":"ollama","base_url":"u","enabled":true,"api_type":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"p","name":"n","kind":"ollama","base_url":"u","enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"p","id":"q","name":"n","kind":"ollama","base_url":"u","enabled":true})",
       "duplicate field `id`"},
      {R"({"name":"n","kind":"x"})",
       "unknown variant `x`, expected one of `openrouter`, `ollama`, `openai_compatible`"},
      {R"({"enabled":true,"kind":"ollama"})", "missing field `id`"},
      {R"({"id":"","name":"","kind":"openrouter","base_url":"","enabled":false})", "ok"},
      {"null", "invalid type: null, expected struct Provider"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_reason<Provider>(c.text), c.reason) << c.text;
}

TEST(ProviderRead, DefaultsAndCamelCaseKeysSkipped) {
  auto p = json::from_text<Provider>(
      R"({"id":"p","name":"n","kind":"ollama","base_url":"u","enabled":true,"apiType":"messages"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->api_type, "");
  EXPECT_EQ(
      json::to_json(*p),
      R"({"preset":"","api_type":"","test_model":"","id":"p","name":"n","kind":"ollama","base_url":"u","enabled":true,"has_api_key":false})");
}

constexpr const char* kModelBase =
    R"("id":"m","provider_id":"p","model_id":"x","name":"n","tier":"fast","enabled":true,"supports_vision":false,"supports_reasoning":false)";

std::string model_with(std::string_view extra) {
  return std::string("{") + kModelBase + std::string(extra) + "}";
}

TEST(ModelRead, Cases) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {model_with(R"(,"context_window":1000000)"), "ok"},
      {model_with(R"(,"context_window":1e6)"),
       "invalid type: floating point `1000000.0`, expected u64"},
      {model_with(R"(,"context_window":-1)"), "invalid value: integer `-1`, expected u64"},
      {model_with(R"(,"context_window":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":"m","provider_id":"p","model_id":"x","name":"n","tier":"medium"})",
       "unknown variant `medium`, expected one of `fast`, `balanced`, `strong`"},
      {model_with(R"(,"context_window":0,"input_cost_per_million":"1")"),
       "invalid type: string \"1\", expected f64"},
      {model_with(R"(,"context_window":0,"input_cost_per_million":null)"),
       "invalid type: null, expected f64"},
      {model_with(R"(,"context_window":0,"input_price_known":"yes")"),
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"m","provider_id":"p","model_id":"x","name":"n","tier":"fast","enabled":true,"supports_reasoning":false,"context_window":0})",
       "missing field `supports_vision`"},
      {model_with(""), "missing field `context_window`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_reason<Model>(c.text), c.reason) << c.text;
}

TEST(ModelRead, DefaultsAndIntegerPrices) {
  auto m = json::from_text<Model>(
      model_with(R"(,"context_window":0,"output_cost_per_million":3,"input_price_known":null)"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->supports_tools);
  EXPECT_FALSE(m->input_price_known);
  EXPECT_EQ(m->output_cost_per_million, 3.0);
  EXPECT_EQ(
      json::to_json(*m),
      R"({"input_price_known":null,"output_price_known":null,"cache_price_known":null,"api_type":"",)"
      R"("cache_cost_per_million":0.0,"id":"m","provider_id":"p","model_id":"x","name":"n","tier":"fast",)"
      R"("enabled":true,"supports_tools":true,"supports_vision":false,"supports_reasoning":false,)"
      R"("context_window":0,"input_cost_per_million":0.0,"output_cost_per_million":3.0})");
}

TEST(ModelRules, KnownPriceAndEffectiveApiType) {
  EXPECT_FALSE(price_known(std::nullopt, 0));
  EXPECT_TRUE(price_known(true, 0));
  EXPECT_TRUE(price_known(std::nullopt, 2.5));
  EXPECT_FALSE(price_known(false, 2.5));

  Provider p{.api_type = "messages"};
  Model m;
  EXPECT_EQ(effective_api_type(m, p), "messages");
  m.api_type = " ";
  EXPECT_EQ(effective_api_type(m, p), " ");
}

TEST(RouteRead, Cases) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"id":"r","name":"n","strategy":"fixed","model_ids":[],"enabled":true,"automatic_policy":null})",
       "ok"},
      {R"({"id":"r","name":"n","strategy":"fixed","model_ids":[],"enabled":true,"model_settings":null})",
       "invalid type: null, expected a map"},
      {R"({"id":"r","name":"n","strategy":"fixed","model_ids":[1],"enabled":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"r","id":"r","name":"n"})", "duplicate field `id`"},
      {R"({"id":"r","name":"n","strategy":"fixed","model_ids":[],"enabled":true,"model_settings":{"m":{"priority":1,"weight":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"r","name":"n","strategy":"fixed","model_ids":[],"enabled":true,"model_settings":{"m":{"priority":1,"weight":-1}}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"r","name":"n","strategy":"fixed","model_ids":[],"enabled":true,"model_settings":{"m":{"priority":1,"weight":1.0}}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"id":"r","name":"n","strategy":"fixed","model_ids":[],"enabled":true,"model_settings":{"m":{"weight":1}}})",
       "missing field `priority`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_reason<RouteRule>(c.text), c.reason) << c.text;
}

TEST(RouteRead, MinimalRouteWritesAllKeysAndLaterMapEntryWins) {
  auto r = json::from_text<RouteRule>(
      R"({"id":"r","name":"n","strategy":"weighted","model_ids":["a"],"enabled":true,)"
      R"("model_settings":{"a":{"priority":1,"weight":2},"a":{"priority":3,"weight":4294967295}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      json::to_json(*r),
      R"({"all_models":false,"automatic_policy":null,"model_settings":{"a":{"priority":3,"weight":4294967295}},)"
      R"("id":"r","name":"n","strategy":"weighted","model_ids":["a"],"enabled":true})");
}

TEST(PolicyRead, Cases) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"mode":"Auto","prefer_local":true,"use_qel_when_ambiguous":true,"qel_endpoint":""})",
       "unknown variant `Auto`, expected one of `observe`, `assist`, `auto`"},
      {R"({"prefer_local":true,"use_qel_when_ambiguous":true})", "missing field `mode`"},
      {R"({"mode":"auto","prefer_local":true,"use_qel_when_ambiguous":true,"qelEndpoint":"x"})",
       "missing field `qel_endpoint`"},
      {R"({"mode":"auto","prefer_local":true,"use_qel_when_ambiguous":true,"qel_endpoint":"","qel_model":null})",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_reason<RoutingPolicy>(c.text), c.reason) << c.text;
}

TEST(CommandArguments, MissingAndUnreadableArguments) {
  auto args = boost::json::parse(R"({"model":null,"route":{"id":"r"}})").as_object();
  auto missing = json::from_command<Model>("save_model", "provider", args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "invalid args `provider` for command `save_model`: command save_model missing required "
            "key provider");
  auto null_model = json::from_command<Model>("save_model", "model", args);
  ASSERT_FALSE(null_model);
  EXPECT_EQ(
      null_model.error().message(),
      "invalid args `model` for command `save_model`: invalid type: null, expected struct Model");
  auto route = json::from_command<RouteRule>("save_route", "route", args);
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().message(),
            "invalid args `route` for command `save_route`: missing field `name`");
}

TEST(CommandArguments, NonFiniteNumbersAreRefused) {
  boost::json::object args;
  boost::json::object model = boost::json::parse(model_with(R"(,"context_window":0)")).as_object();
  model["input_cost_per_million"] = std::numeric_limits<double>::infinity();
  args["model"] = model;
  auto r = json::from_command<Model>("save_model", "model", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid args `model` for command `save_model`: invalid value: floating point `inf`, "
            "expected a finite number");
}

TEST(GatewaySettingsRead, EveryKeyOptionalTypesChecked) {
  auto empty = json::from_text<GatewaySettings>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GatewaySettings{});
  auto out_of_range =
      json::from_text<GatewaySettings>(R"({"connect_timeout_seconds":0,"proxy_mode":"Custom"})");
  ASSERT_TRUE(out_of_range);  // ranges are checked when saving, not when reading
  EXPECT_EQ(read_reason<GatewaySettings>(R"({"failure_threshold":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_reason<GatewaySettings>(R"({"max_attempts":1,"max_attempts":2})"),
            "duplicate field `max_attempts`");
}

TEST(SampleRead, RequiredAndDefaultedKeys) {
  EXPECT_EQ(read_reason<Sample>(
                R"({"at":1,"fingerprint":"f","success":true,"duration_ms":1,"context_tokens":1})"),
            "missing field `probe`");
  auto s = json::from_text<Sample>(
      R"({"at":-5,"fingerprint":"f","success":true,"duration_ms":1,"context_tokens":1,"probe":false})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->requires_vision);
  EXPECT_EQ(s->at, -5);
}

TEST(RequestLogRead, EmptyObjectAndStrictAttempts) {
  auto empty = json::from_text<RequestLog>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RequestLog{});
  EXPECT_EQ(empty->status, "");
  EXPECT_EQ(read_reason<RequestLog>(R"({"duration_ms":null})"), "invalid type: null, expected u64");
  EXPECT_EQ(read_reason<RequestLog>(R"({"status_code":65536})"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_reason<RequestLog>(R"({"attempts":[{"provider":"p","model":"m","status":200}]})"),
            "missing field `duration_ms`");
  EXPECT_EQ(read_reason<RequestLog>(R"({"id":"a","id":"b"})"), "duplicate field `id`");

  auto log = json::from_text<RequestLog>(
      R"({"first_byte_ms":null,"extra":{"x":[1]},"estimated_cost":0.000125})");
  ASSERT_TRUE(log);
  std::string text = json::to_json(*log);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  auto again = json::from_text<RequestLog>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *log);
  EXPECT_EQ(json::to_json(*again), text);
}

}  // namespace
}  // namespace vantrel::config
