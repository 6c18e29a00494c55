/*
 * Checks how a request's cost is estimated from model prices and recent logs, and which requests
 * count as routed by cost. The builders work together: base() gives a config with two priced
 * models, request() a request of a given token size, and log_on() a successful log that can be
 * comparable with it. Tests push such logs into recent_logs, call estimate() and compare the
 * result with a figure worked out by hand. With fewer than three comparable logs, the estimate
 * uses a fallback output size instead of a learned one. output_probe() sets prices so that the
 * estimate reads directly as the output-token count.
 */
#include "cost/estimate.hpp"

#include <gtest/gtest.h>

#include "cost/fingerprint.hpp"
#include "support/records.hpp"

namespace vantrel::cost {
namespace {

using router::RoutePreviewInput;

using vantrel::testing::provider;

// The price-known flags stay at their defaults, under which an input price of 0 means unknown, not
// free.
config::Model priced(std::string id, std::string provider_id, double input, double output) {
  config::Model m;
  m.id = std::move(id);
  m.provider_id = std::move(provider_id);
  // Built from m.id because the parameter id has already been moved from.
  m.model_id = "up-" + m.id;
  m.enabled = true;
  m.input_cost_per_million = input;
  m.output_cost_per_million = output;
  return m;
}

RoutePreviewInput request(std::uint64_t tokens,
                          std::optional<std::string> requested = std::nullopt) {
  // The braced values go by position, so they must follow the order RoutePreviewInput expects. An
  // absent requested model stays distinct from an empty string, which ComparableLogs relies on.
  return RoutePreviewInput{"", "chat/completions", false, false, tokens, std::move(requested)};
}

// m1 at 3/15, m2 at 1/2, both of provider p1.
config::AppConfig base() {
  config::AppConfig c;
  c.providers = {provider("p1")};
  c.models = {priced("m1", "p1", 3, 15), priced("m2", "p1", 1, 2)};
  return c;
}

// A successful log comparable with `request(tokens)`, measured on `model`.
config::RequestLog log_on(const config::AppConfig& c, const config::Model& m, std::uint64_t tokens,
                          std::uint64_t output, std::uint64_t input = 1000,
                          std::uint64_t cached = 0) {
  config::RequestLog log;
  log.status = "success";
  log.endpoint = "chat/completions";
  log.performance_model_id = m.id;
  // The lookup is dereferenced directly, so m.provider_id must name a provider in c. The
  // fingerprint is a snapshot: changing the base URL or API type afterwards makes the log stop
  // matching.
  log.performance_fingerprint = fingerprint(m, *c.find_provider(m.provider_id));
  log.performance_context_tokens = tokens;
  log.input_tokens = input;
  log.output_tokens = output;
  log.cache_read_tokens = cached;
  return log;
}

// A model whose estimate equals the output-token count it used: output at
// one unit per token, a free (known) input side.
config::Model output_probe(const config::AppConfig& c) {
  config::Model m = c.models[0];
  m.input_cost_per_million = 0;
  // Without this flag the zero input price would count as unknown and there would be no estimate
  // at all.
  m.input_price_known = true;
  m.output_cost_per_million = 1'000'000;
  return m;
}

TEST(Fingerprint, CompactArrayOfFiveStrings) {
  config::Provider p = provider("p1");
  p.api_type = "messages";
  config::Model m = priced("m1", "p1", 0, 0);
  // The quotes, backslash and newline must come out JSON-escaped; the raw literal below holds
  // those escapes as written. The provider's and the model's API types have separate slots, so an
  // empty one still yields a fifth element.
  m.model_id = "say \"hi\"\\\n";
  m.api_type = "";
  EXPECT_EQ(fingerprint(m, p), R"(["p1","say \"hi\"\\\n","https://p1.example/v1","messages",""])");
}

TEST(CostEstimate, WorkedFigures) {
  auto c = base();
  const auto& m1 = c.models[0];
  // With no logs, output falls back to 0.18 x 10,000 = 1,800 tokens: (1,800 x 15 + 10,000 x 3) /
  // 1,000,000 = 0.057.
  EXPECT_DOUBLE_EQ(*estimate(c, m1, request(10000)), 0.057);

  // Half the input served from cache at 0.3: effective input price 1.65.
  c.models[0].cache_cost_per_million = 0.3;
  c.session_model_id = "m1";
  for (int i = 0; i < 3; ++i) c.recent_logs.push_back(log_on(c, c.models[0], 1, 1, 1000, 500));
  // Logs of another size bucket are not comparable: no cache share is learned.
  EXPECT_DOUBLE_EQ(*estimate(c, c.models[0], request(10000)), 0.057);
  c.recent_logs.clear();
  for (int i = 0; i < 3; ++i)
    c.recent_logs.push_back(log_on(c, c.models[0], 10000, 1800, 1000, 500));
  // Output is still 1,800, now learned from the logs, so just the input side moves: (27,000 +
  // 10,000 x 1.65) / 1,000,000 = 0.0435.
  EXPECT_DOUBLE_EQ(*estimate(c, c.models[0], request(10000)), 0.0435);

  // The session runs on another model: no cache share.
  c.session_model_id = "m2";
  EXPECT_DOUBLE_EQ(*estimate(c, c.models[0], request(10000)), 0.057);
}

TEST(CostEstimate, FallbackOutputSize) {
  auto c = base();
  const auto probe = output_probe(c);
  // 0.18 x 50 = 9 is raised to the floor of 16, while 0.18 x 100,000 = 18,000 is used as it is.
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(50)), 16);
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(0)), 16);
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(100000)), 18000);
  c.requested_output_tokens = 4000;
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(100000)), 4000);
  // The requested 4,000 is an upper limit, not an assumed size, so a small request keeps its 16.
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(50)), 16);
}

TEST(CostEstimate, LearnedOutputSize) {
  auto c = base();
  const auto probe = output_probe(c);
  // Output sizes are learned from comparable requests on any model.
  for (std::uint64_t out : {400u, 100u, 300u, 200u})
    c.recent_logs.push_back(log_on(c, c.models[1], 100, out));
  // Sorted, the sizes are 100, 200, 300 and 400; the upper of the two middle values is taken, not
  // their mean of 250.
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(100)), 300);

  c.recent_logs.resize(2);
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(100)), 18.0);  // fallback: 0.18 x 100

  // Only the newest 20 count: 20 logs of 10 tokens, then 5 of 1,000.
  c.recent_logs.clear();
  for (int i = 0; i < 20; ++i) c.recent_logs.push_back(log_on(c, c.models[1], 100, 10));
  for (int i = 0; i < 5; ++i) c.recent_logs.push_back(log_on(c, c.models[1], 100, 1000));
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(100)), 10);

  c.requested_output_tokens = 5;
  // The limit caps a learned size too, and the fallback's floor of 16 does not lift the 5 back up.
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(100)), 5);
}

TEST(CostEstimate, ComparableLogs) {
  const auto c0 = base();
  const auto probe = output_probe(c0);
  using Mutation = void (*)(config::AppConfig&, config::RequestLog&);
  // Each mutation breaks one condition for being comparable. The first eight alter a single log;
  // the last two alter the config, which rules out all three logs because their stored
  // fingerprints no longer match.
  const std::pair<const char*, Mutation> excluded[] = {
      {"error status", [](config::AppConfig&, config::RequestLog& l) { l.status = "error"; }},
      {"no output tokens",
       [](config::AppConfig&, config::RequestLog& l) { l.output_tokens.reset(); }},
      {"no input tokens",
       [](config::AppConfig&, config::RequestLog& l) { l.input_tokens.reset(); }},
      {"vision",
       [](config::AppConfig&, config::RequestLog& l) { l.performance_requires_vision = true; }},
      {"endpoint", [](config::AppConfig&, config::RequestLog& l) { l.endpoint = "responses"; }},
      {"requested model",
       [](config::AppConfig&, config::RequestLog& l) { l.requested_model = "m1"; }},
      {"size bucket",
       [](config::AppConfig&, config::RequestLog& l) { l.performance_context_tokens = 4096; }},
      {"unknown model",
       [](config::AppConfig&, config::RequestLog& l) { l.performance_model_id = "gone"; }},
      {"base URL changed", [](config::AppConfig& c,
                              config::RequestLog&) { c.providers[0].base_url = "https://moved"; }},
      {"API type changed",
       [](config::AppConfig& c, config::RequestLog&) { c.models[1].api_type = "responses"; }},
  };
  for (const auto& [what, mutate] : excluded) {
    auto c = c0;
    // 4,095 and 4,096 lie in different size buckets, which the size bucket case depends on. A
    // learned 7 is returned below 16, so the floor belongs to the fallback alone.
    for (int i = 0; i < 3; ++i) c.recent_logs.push_back(log_on(c, c.models[1], 4095, 7));
    EXPECT_DOUBLE_EQ(*estimate(c, probe, request(4095)), 7) << what;
    mutate(c, c.recent_logs[0]);
    // Two comparable logs are too few: the fallback 0.18 x 4,095 applies.
    EXPECT_DOUBLE_EQ(*estimate(c, probe, request(4095)), 0.18 * 4095) << what;
  }

  // An absent requested model matches a log's empty one; a present one must be equal.
  auto c = c0;
  for (int i = 0; i < 3; ++i) c.recent_logs.push_back(log_on(c, c.models[1], 10, 7));
  for (auto& log : c.recent_logs) log.requested_model = "vantrel/r1";
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(10, "vantrel/r1")), 7);
  // A present but empty name does not equal vantrel/r1, so no log matches and 0.18 x 10 = 1.8 is
  // raised to 16.
  EXPECT_DOUBLE_EQ(*estimate(c, probe, request(10, "")), 16);
}

TEST(CostEstimate, CacheShareFromOwnLogs) {
  auto c = base();
  c.models[0].cache_cost_per_million = 0.3;
  c.session_model_id = "m1";
  const auto& m1 = c.models[0];
  // Shares 0.2, 0.9 and 1.0 (cache reads above the input are capped): upper median 0.9.
  c.recent_logs = {log_on(c, m1, 100, 10, 1000, 200), log_on(c, m1, 100, 10, 1000, 900),
                   log_on(c, m1, 100, 10, 1000, 5000), log_on(c, c.models[1], 100, 10, 1000, 0)};
  // This gives 0.27 + 0.3 = 0.57 per million, so the estimate is (150 + 57) / 1,000,000 =
  // 0.000207.
  const double price = 0.9 * 0.3 + (1 - 0.9) * 3.0;
  EXPECT_DOUBLE_EQ(*estimate(c, m1, request(100)), (15 * 10.0 + 100 * price) / 1'000'000);

  // Two own logs are too few; so is an unknown cache price.
  auto two = c;
  // Shares 0.9 and 1.0 remain on m1, beside the m2 log. Three comparable logs still teach the
  // output size of 10, but two of m1's own are too few for a cache share, so input costs the full
  // 3.
  two.recent_logs.erase(two.recent_logs.begin());
  EXPECT_DOUBLE_EQ(*estimate(two, two.models[0], request(100)),
                   (15 * 10.0 + 100 * 3.0) / 1'000'000);
  auto unpriced_cache = c;
  unpriced_cache.models[0].cache_cost_per_million = 0;
  EXPECT_DOUBLE_EQ(*estimate(unpriced_cache, unpriced_cache.models[0], request(100)),
                   (15 * 10.0 + 100 * 3.0) / 1'000'000);
  // A zero-token input counts as one token.
  auto empty_input = c;
  // These logs still supply the output size of 10, but their cache reads earn no discount: the
  // full input price of 3 applies.
  for (auto& log : empty_input.recent_logs) log.input_tokens = 0;
  EXPECT_DOUBLE_EQ(*estimate(empty_input, m1, request(100)), (15 * 10.0 + 100 * 3.0) / 1'000'000);
}

TEST(CostEstimate, UnknownPricesOrProvider) {
  auto c = base();
  // The model need not be in c.models, since estimate() takes it as passed and looks up just its
  // provider in c.
  config::Model free_input = priced("m3", "p1", 0, 2);
  EXPECT_FALSE(estimate(c, free_input, request(1000)));
  free_input.input_price_known = true;
  EXPECT_DOUBLE_EQ(*estimate(c, free_input, request(1000)), 2 * 180.0 / 1'000'000);
  // An explicit false wins over the non-zero output price of 2.
  free_input.output_price_known = false;
  EXPECT_FALSE(estimate(c, free_input, request(1000)));

  // The provider is looked up enabled or not; a missing one gives none.
  c.providers[0].enabled = false;
  EXPECT_TRUE(estimate(c, c.models[0], request(1000)));
  EXPECT_FALSE(estimate(c, priced("m4", "nowhere", 1, 1), request(1000)));
}

TEST(CostMedian, UpperMedian) {
  EXPECT_FALSE(median({}));
  EXPECT_EQ(median({4.0}), 4.0);
  EXPECT_EQ(median({3, 1, 2}), 2.0);
  EXPECT_EQ(median({400, 100, 300, 200}), 300.0);
  EXPECT_EQ(median({-0.0, 0.0}), 0.0);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked separately. Negative zero must
  // sort before positive zero; a plain less-than comparison sees a tie and could leave -0.0 in the
  // upper place.
  EXPECT_FALSE(std::signbit(*median({0.0, -0.0})));
}

TEST(IsCostRoute, Cases) {
  config::AppConfig c;
  c.policy.decision_preference = "cost";
  config::RouteRule r1;
  r1.id = "r1";
  r1.strategy = vantrel::config::RouteStrategy::Qel;
  r1.enabled = true;
  r1.automatic_policy = config::RoutingPolicy{};
  r1.automatic_policy->decision_preference = "cost";
  c.routes = {r1};

  auto is_cost = [](const config::AppConfig& cfg, std::optional<std::string> requested) {
    return is_cost_route(cfg, request(0, std::move(requested)));
  };
  EXPECT_TRUE(is_cost(c, std::nullopt));
  EXPECT_TRUE(is_cost(c, "vantrel/auto"));
  EXPECT_TRUE(is_cost(c, "vantrel/"));
  EXPECT_TRUE(is_cost(c, "gpt-x"));  // not a route form: the global policy
  // A pinned model and an unknown route id both give false although the global policy says cost,
  // so neither falls back to it.
  EXPECT_FALSE(is_cost(c, "vantrel/model/m1"));
  EXPECT_FALSE(is_cost(c, "vantrel/unknown"));

  c.policy.decision_preference = "balanced";
  EXPECT_TRUE(is_cost(c, "vantrel/r1"));
  EXPECT_FALSE(is_cost(c, "vantrel/auto"));

  auto fixed = c;
  fixed.routes[0].strategy = vantrel::config::RouteStrategy::Fixed;
  EXPECT_FALSE(is_cost(fixed, "vantrel/r1"));
  auto disabled = c;
  disabled.routes[0].enabled = false;
  // The route's own policy and the global one now both say cost, which leaves the disabled flag as
  // the sole reason for false.
  disabled.policy.decision_preference = "cost";
  EXPECT_FALSE(is_cost(disabled, "vantrel/r1"));
  // A route without its own policy follows the global one.
  auto inherited = c;
  inherited.routes[0].automatic_policy.reset();
  EXPECT_FALSE(is_cost(inherited, "vantrel/r1"));
  inherited.policy.decision_preference = "cost";
  EXPECT_TRUE(is_cost(inherited, "vantrel/r1"));
  // A route's own preference overrides the global one, either way.
  auto overridden = inherited;
  overridden.routes[0].automatic_policy = config::RoutingPolicy{};
  overridden.routes[0].automatic_policy->decision_preference = "speed";
  EXPECT_FALSE(is_cost(overridden, "vantrel/r1"));

  auto capital = c;
  // The preference is compared case-sensitively.
  capital.policy.decision_preference = "Cost";
  EXPECT_FALSE(is_cost(capital, std::nullopt));
}

}  // namespace
}  // namespace vantrel::cost
