/*
 * Checks which route selections check_connection() accepts for an agent, with which error it
 * refuses the others, and what catalog it returns. sample() builds one configuration in which
 * providers, models and routes differ in a single trait each case depends on. A table of
 * selections then runs against it, with outcome() reducing each result to a string.
 */
#include "lib/agent_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::lib {
namespace {

using Bindings = std::optional<std::vector<std::string>>;

config::AppConfig sample() {
  config::AppConfig c = config::AppConfig::make_default();
  // An empty API type on both provider and model is still compatible: "plain" on "on" is accepted
  // below.
  auto provider = [](std::string id, bool enabled, std::string api) {
    config::Provider p;
    p.id = std::move(id);
    p.name = p.id;
    p.base_url = "https://x.example";
    p.enabled = enabled;
    p.api_type = std::move(api);
    return p;
  };
  auto model = [](std::string id, std::string provider_id, std::string api = "") {
    config::Model m;
    m.id = std::move(id);
    m.provider_id = std::move(provider_id);
    m.model_id = "up-" + m.id;
    m.name = m.id;
    m.enabled = true;
    m.api_type = std::move(api);
    return m;
  };
  // "odd" is enabled but has an API type that no route can use, so its models count only if they
  // carry a type of their own.
  c.providers = {provider("on", true, ""), provider("off", false, "messages"),
                 provider("odd", true, "grpc")};
  // "own" overrides the type of "odd" while "strange" inherits it; "orphan" names a provider that
  // is not in the list.
  c.models = {model("plain", "on"), model("own", "odd", "responses"), model("strange", "odd"),
              model("dark", "off"), model("orphan", "gone")};
  auto route = [](std::string id, std::string strategy, std::vector<std::string> ids,
                  bool all = false) {
    config::RouteRule r;
    r.id = std::move(id);
    r.name = r.id;
    r.strategy = vantrel::config::RouteStrategy(strategy);
    r.model_ids = std::move(ids);
    r.all_models = all;
    r.enabled = true;
    return r;
  };
  // "everything" lists no models and relies on the all_models flag. The id "model" resembles the
  // "model/" prefix of direct model bindings.
  c.routes = {route("fast", "fixed", {"plain"}), route("weird", "fixed", {"strange"}),
              route("everything", "qel", {}, true), route("model", "fixed", {"plain"})};
  // Points at the usable model "plain", so the enabled flag alone explains why this route is
  // refused.
  config::RouteRule off = route("off", "fixed", {"plain"});
  off.enabled = false;
  c.routes.push_back(off);
  return c;
}

// Lets accepted and refused selections share one column of expected strings.
std::string outcome(const Result<CheckedConnection>& r) {
  return r ? "ok" : r.error().message();
}

TEST(AgentConnectionChecks, SelectionsDefaultsAndCandidates) {
  const config::AppConfig c = sample();
  struct Case {
    std::string route_id;
    Bindings route_ids;
    std::string expected;
  };
  // No list at all leaves the route id unrestricted, while a list must contain it: an empty list
  // fails, and so does "FAST", because ids are compared with case.
  const Case cases[] = {
      {"fast", std::nullopt, "ok"},
      {"fast", Bindings{std::vector<std::string>{}}, "Default model must be selected"},
      {"fast", Bindings{{"FAST"}}, "Default model must be selected"},
      {"fast", Bindings{{"fast", "fast", "model/plain"}}, "ok"},
      {"model/plain", std::nullopt, "ok"},
      {"model/own", std::nullopt, "ok"},  // the model's own API type wins over its provider's
      {"model/dark", std::nullopt, "Model is unavailable"},
      {"model/orphan", std::nullopt, "Model is unavailable"},
      {"model/strange", std::nullopt, "No compatible enabled candidate for this route"},
      {"weird", std::nullopt, "No compatible enabled candidate for this route"},
      {"off", std::nullopt, "Route is unavailable"},
      {"nothing", std::nullopt, "Route is unavailable"},
      {"everything", std::nullopt, "ok"},  // all models count, whatever model_ids holds
      {"model", std::nullopt, "ok"},       // no slash: a route id
  };
  for (const Case& k : cases)
    EXPECT_EQ(outcome(check_connection(c, k.route_id, k.route_ids)), k.expected) << k.route_id;

  // Three bindings with one repeated give two catalog entries, in order of first appearance.
  auto checked = check_connection(c, "fast", Bindings{{"fast", "model/plain", "fast"}});
  ASSERT_TRUE(checked);
  // Must stop the test on a mismatch, since the next lines index both entries.
  ASSERT_EQ(checked->catalog.size(), 2u);
  EXPECT_EQ(checked->catalog[0].binding, "fast");
  EXPECT_EQ(checked->catalog[1].binding, "model/plain");
}

}  // namespace
}  // namespace vantrel::lib
