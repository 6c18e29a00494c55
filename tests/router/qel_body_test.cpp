/*
 * Checks the JSON sent to the decision service in its three forms: the bare state object, a chat
 * request that carries the state as text, and a Decisions request that carries it as an object
 * plus one criterion per candidate id. The endpoint and the configured model select the form.
 * Tests change the fixture's configuration, input or classification, then build the body again and
 * inspect it. Many expectations compare whole serialised text, so key order and number format
 * count as part of the result.
 */
#include "router/qel_body.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "common/json.hpp"
#include "cost/estimate.hpp"
#include "router/decision_fixtures.hpp"
#include "router/priced_request.hpp"

namespace vantrel::router {
namespace {

namespace bj = boost::json;
using config::ModelTier;
using testing::catalogue;
using testing::priced;

constexpr const char* kChatEndpoint = "https://qel.example/v1/chat/completions";
constexpr const char* kDecisionsEndpoint = "https://qel.example/api/alpha/decisions";

// Starts with a priced fast model and an unpriced strong one. The score of 0.5 asks for the
// balanced tier, so m1 falls below the desired tier and m2 meets it.
struct BodyTest : ::testing::Test {
  config::AppConfig config =
      catalogue({priced("m1", ModelTier::Fast, 2, 10), priced("m2", ModelTier::Strong)});
  RoutePreviewInput input = testing::request();
  Classification classification{{kSignalToolUse}, 0.5};

  // Built afresh on each call, because candidates point at models and providers and the tests
  // change both between calls.
  std::vector<Candidate> candidates() const { return eligible_models(config, input); }
  bj::value body() const {
    auto b = qel_request_body(config, input, candidates(), classification);
    // A fatal assertion needs a function that returns void, so a failure is recorded here and a
    // null value goes back to the caller.
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : bj::value();
  }
  // Overwrites the model and the endpoint in the shared configuration. A test that wants another
  // form must set those two after calling this, not before.
  bj::value state() {
    config.policy.qel_model = "";
    config.policy.qel_endpoint = kChatEndpoint;
    return body();
  }
};

// Positions of `keys` in `text` ascend: the writer orders every object's keys.
void expect_in_order(const std::string& text, std::initializer_list<const char*> keys) {
  // Zero works as the start because the text opens with a brace, which puts the first key at
  // position 1 or later.
  std::size_t last = 0;
  for (const char* key : keys) {
    // The quotes and the colon keep a key from matching the same word inside a value, such as
    // "candidates" in the policy text.
    const std::size_t at = text.find(fmt::format("\"{}\":", key));
    // Stops at a missing key, since carrying npos forward as the last position would fail the keys
    // after it too.
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
}

TEST_F(BodyTest, BareStateFormWithKeysInByteOrder) {
  const bj::value s = state();
  const std::string text = json::write(s);
  ASSERT_TRUE(text.starts_with("{\"candidates\":[{\"context_window\":")) << text;
  expect_in_order(
      text, {"candidates", "capability_policy", "constraints", "desired_tier", "metadata_note",
             "preferences", "priorities", "requirements", "selection_policy", "stakes", "task"});
  const bj::object& o = s.as_object();
  // The order check passes over keys it was not given; the count catches an extra one.
  EXPECT_EQ(o.size(), 11u);
  EXPECT_EQ(json::write(o.at("constraints")),
            R"(["Choose exactly one eligible candidate","Do not expand agent authority"])");
  EXPECT_EQ(json::write(o.at("requirements")),
            R"({"estimated_context_tokens":1000,"requires_tools":false,"requires_vision":false})");
  EXPECT_EQ(o.at("candidates").as_array().size(), 2u);
  EXPECT_FALSE(text.find("capability_policy\":\"Before applying selection_policy") ==
               std::string::npos);
}

TEST_F(BodyTest, CandidateObject) {
  config.models[0].supports_reasoning = true;
  config.models[0].context_window = 8000;
  const bj::value s = state();
  const bj::value& first = s.at("candidates").at(0);
  // Taken from the estimator itself, so the test checks that the body carries this figure and does
  // not repeat the pricing formula. The dereference relies on m1 having prices.
  const double cost = *cost::estimate(config, config.models[0], as_priced(input));
  EXPECT_EQ(
      json::write(first),
      fmt::format(
          R"({{"context_window":8000,"cost":"medium","description":"fast tier; tools=true; reasoning=true",)"
          R"("estimated_request_cost":{},"fits_estimated_context":true,"id":"m1",)"
          R"("input_cost_per_million":2.0,"latency_hint":"low","local":false,"meets_desired_tier":false,)"
          R"("name":"Model m1","output_cost_per_million":10.0,)"
          R"("performance":{{"estimated_duration_ms":null,"first_content_ms":null,"modality":"text",)"
          R"("samples":0,"success_rate":null,"tokens_per_second":null}},)"
          R"("supports_reasoning":true,"supports_tools":true,"supports_vision":false}})",
          json::write(bj::value(cost))));
  // The strong, unpriced model: no prices, no estimate, no window.
  const bj::value& second = s.at("candidates").at(1);
  EXPECT_EQ(json::write(second.at("cost")), "\"unknown\"");
  EXPECT_TRUE(second.at("input_cost_per_million").is_null());
  EXPECT_TRUE(second.at("estimated_request_cost").is_null());
  EXPECT_TRUE(second.at("context_window").is_null());
  // Without a known window the fit is null, not false, which leaves "does not fit" distinct from
  // "not known".
  EXPECT_TRUE(second.at("fits_estimated_context").is_null());
  EXPECT_EQ(second.at("meets_desired_tier"), true);
  EXPECT_EQ(second.at("latency_hint"), "high");
}

// With the output price at 10, the input price moves the band: 0.99 is low, 1 is medium and 5 is
// high. An output price marked unknown hides both prices, although the input price of 2 is still
// set.
TEST_F(BodyTest, PriceBandsAndKnownPrices) {
  struct Case {
    double input;
    std::optional<bool> output_known;
    const char* band;
  };
  const Case cases[] = {{0.99, std::nullopt, "low"},
                        {1, std::nullopt, "medium"},
                        {5, std::nullopt, "high"},
                        {2, false, "unknown"}};
  for (const Case& c : cases) {
    config.models[0].input_cost_per_million = c.input;
    config.models[0].output_price_known = c.output_known;
    // Copies the element, because `state()` returns a temporary that is gone after this statement.
    const bj::value m = state().at("candidates").at(0);
    EXPECT_EQ(m.at("cost"), c.band) << c.input;
    EXPECT_EQ(m.at("input_cost_per_million").is_null(), std::string(c.band) == "unknown")
        << c.input;
    EXPECT_EQ(m.at("output_cost_per_million").is_null(), std::string(c.band) == "unknown")
        << c.input;
  }
}

TEST_F(BodyTest, ContextFit) {
  config.models[0].context_window = 8000;
  // Zero tokens means there is no estimate to compare, so the fit is null even though the window
  // is known.
  input.estimated_context_tokens = 0;
  bj::value m = state().at("candidates").at(0);
  EXPECT_EQ(m.at("context_window"), 8000);
  EXPECT_TRUE(m.at("fits_estimated_context").is_null());
  // 9000 tokens exceed the window of 8000, yet the model stays in the list and is marked as not
  // fitting.
  input.estimated_context_tokens = 9000;
  m = state().at("candidates").at(0);
  EXPECT_EQ(m.at("fits_estimated_context"), false);
}

TEST_F(BodyTest, PerformanceFromTheRequestMatchedSummary) {
  testing::ScriptedPerformance perf;
  // A measured speed gives the duration: 500 ms to the first content plus 36,000 ms, which is
  // 1,800 tokens at 50 tokens per second, makes 36,500 ms.
  perf.by_model["m1"] = PerformanceSummary{
      .first_content_ms = 500, .tokens_per_second = 50, .success_rate = 0.75, .samples = 4};
  // With no speed measured, the duration of 1200 ms is passed on unchanged.
  perf.by_model["m2"] = PerformanceSummary{.duration_ms = 1200, .success_rate = 1, .samples = 1};
  input.estimated_context_tokens = 10000;
  input.requires_vision = true;
  // The request now needs vision, so both models declare it in order to stay eligible.
  config.models[0].supports_vision = config.models[1].supports_vision = true;
  config.policy.qel_endpoint = kChatEndpoint;
  // Called directly because `body()` and `state()` take no performance source.
  auto b = qel_request_body(config, input, candidates(), classification, perf);
  ASSERT_TRUE(b);
  EXPECT_EQ(
      json::write(b->at("candidates").at(0).at("performance")),
      R"({"estimated_duration_ms":36500.0,"first_content_ms":500.0,"modality":"image","samples":4,)"
      R"("success_rate":0.75,"tokens_per_second":50.0})");
  EXPECT_EQ(b->at("candidates").at(1).at("performance").at("estimated_duration_ms"), 1200.0);
}

TEST_F(BodyTest, TierAndStakesFromTheScore) {
  struct Case {
    double score;
    const char* tier;
    const char* stakes;
  };
  // Tier and stakes have separate limits. The tier changes between 0.33 and 0.34 and is strong by
  // 0.68; the stakes change just above 0.4 and just above 0.68, so a score of 0.68 is strong with
  // medium stakes.
  const Case cases[] = {{0.33, "fast", "low"},      {0.34, "balanced", "low"},
                        {0.4, "balanced", "low"},   {0.41, "balanced", "medium"},
                        {0.68, "strong", "medium"}, {0.69, "strong", "high"}};
  for (const Case& c : cases) {
    classification.score = c.score;
    const bj::value s = state();
    EXPECT_EQ(s.at("desired_tier"), c.tier) << c.score;
    EXPECT_EQ(s.at("stakes"), c.stakes) << c.score;
  }
}

// The stored text is matched exactly: "Speed" gets the balanced texts, while the preferences
// object still repeats it as stored.
TEST_F(BodyTest, PreferenceTexts) {
  struct Case {
    const char* stored;
    const char* priorities;
    const char* policy_start;
  };
  const Case cases[] = {
      {"cost", R"(["cost","quality","latency"])", "Prefer the lowest estimated request cost"},
      {"speed", R"(["latency","quality","cost"])", "Prefer a fast-tier candidate"},
      {"quality", R"(["quality","cost","latency"])", "Prefer the strongest task capability"},
      {"Speed", R"(["quality","cost","latency"])", "Match capability to the task's desired tier"},
      {"", R"(["quality","cost","latency"])", "Match capability to the task's desired tier"},
  };
  for (const Case& c : cases) {
    config.policy.decision_preference = c.stored;
    config.policy.prefer_local = true;
    const bj::value s = state();
    EXPECT_EQ(json::write(s.at("priorities")), c.priorities) << c.stored;
    EXPECT_TRUE(std::string_view(s.at("selection_policy").as_string()).starts_with(c.policy_start))
        << c.stored;
    EXPECT_EQ(json::write(s.at("preferences")),
              fmt::format(R"({{"decision_preference":"{}","prefer_local":true}})", c.stored));
  }
}

TEST_F(BodyTest, TaskLine) {
  input = RoutePreviewInput{
      "Analyze a small code change", "chat/completions", true, false, 4096, std::nullopt};
  // The score of 0.38 lies above the fast range and below the first stakes limit, hence balanced
  // with low stakes.
  classification = classify(input);
  const bj::value s = state();
  EXPECT_EQ(s.at("task"),
            "Route an agent request. Endpoint=chat/completions; context_tokens=4096; tools=true; "
            "vision=false; "
            "complexity_score=0.38; signals=tool use,complex reasoning");
  EXPECT_EQ(s.at("desired_tier"), "balanced");
  EXPECT_EQ(s.at("stakes"), "low");
  // The score is written with two decimals, so 0.1 becomes 0.10, and with no signals nothing
  // follows the equals sign.
  classification = Classification{{}, 0.1};
  EXPECT_TRUE(std::string_view(state().at("task").as_string())
                  .ends_with("complexity_score=0.10; signals="));
}

TEST_F(BodyTest, ChatFormKeepsTheModelAsStored) {
  // Serialised before the model is set, since `state()` would overwrite it. The user message must
  // carry this same text, escaped as a JSON string.
  const std::string state_text = json::write(state());
  config.policy.qel_model = " my-model ";
  const bj::value b = body();
  std::string expected = R"({"max_tokens":128,"messages":[{"content":)";
  json::write_string(
      expected,
      "Apply capability_policy before selection_policy. Choose exactly one candidate ID from the "
      "provided routing metadata. Return only JSON: {\"choice\":\"candidate-id\"}. Do not invent "
      "candidates.");
  expected += R"(,"role":"system"},{"content":)";
  json::write_string(expected, state_text);
  expected += R"(,"role":"user"}],"model":" my-model ","stream":false})";
  EXPECT_EQ(json::write(b), expected);
}

TEST_F(BodyTest, DecisionsFormTrimsTheModelAndQuotesEachCandidate) {
  const bj::value s = state();
  // A trailing slash on the path still selects the Decisions form.
  config.policy.qel_endpoint = std::string(kDecisionsEndpoint) + "/";
  config.policy.qel_model = " my-model ";
  const bj::value b = body();
  const std::string text = json::write(b);
  expect_in_order(text, {"model", "questions", "state"});
  EXPECT_EQ(b.at("model"), "my-model");
  EXPECT_EQ(b.at("state"), s);
  const bj::value& route = b.at("questions").at("route");
  expect_in_order(json::write(route), {"criteria", "instructions", "type"});
  EXPECT_EQ(route.at("type"), "choice");
  EXPECT_TRUE(std::string_view(route.at("instructions").as_string())
                  .starts_with("Which candidate should handle"));
  // Each criterion is the candidate's JSON as a string, unlike the state, which stays an object.
  EXPECT_EQ(route.at("criteria").at("m1"), bj::value(json::write(s.at("candidates").at(0))));
  EXPECT_EQ(route.at("criteria").as_object().size(), 2u);
}

// Criteria are keyed by model id, so two providers offering m1 leave one entry. It describes the
// later candidate, while the state still lists both.
TEST_F(BodyTest, DecisionsFormSharedIdKeepsTheLaterText) {
  config.providers.push_back(testing::provider("p2"));
  config.models[1] = priced("m1", ModelTier::Strong, 0, 0, "p2");
  config.policy.qel_endpoint = kDecisionsEndpoint;
  config.policy.qel_model = "d";
  const bj::value b = body();
  EXPECT_EQ(b.at("questions").at("route").at("criteria").at("m1"),
            bj::value(json::write(b.at("state").at("candidates").at(1))));
}

TEST_F(BodyTest, FormByEndpointAndModel) {
  config.policy.qel_endpoint = kDecisionsEndpoint;
  // Whitespace alone counts as no model once trimmed, and the Decisions form cannot be built
  // without one.
  config.policy.qel_model = " \t ";
  auto b = qel_request_body(config, input, candidates(), classification);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "OpenRouter Decisions requires a model ID");
  // Elsewhere a blank model sends the bare state object.
  config.policy.qel_endpoint = "https://qel.example/api/alpha/decisions/x";
  // The path must end at "decisions"; with a further segment it is an ordinary endpoint.
  EXPECT_TRUE(body().as_object().contains("candidates"));
  config.policy.qel_endpoint = "not a url";
  // An endpoint that is no URL is not rejected here; the model alone then decides between bare
  // state and chat.
  EXPECT_TRUE(body().as_object().contains("candidates"));
  config.policy.qel_model = "m";
  EXPECT_TRUE(body().as_object().contains("messages"));
}

}  // namespace
}  // namespace vantrel::router
