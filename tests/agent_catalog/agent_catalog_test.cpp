/*
 * Checks how build turns selected bindings into catalog entries and how reconnect_targets picks
 * the agents to connect again. One shared configuration mixes usable models and routes with ones
 * that are broken in a single way, so each failure case only has to name a selection. A binding
 * that starts with model/ is looked up among the models, any other among the routes. A model's
 * public id is its provider and upstream name, a route's is vantrel/ followed by its id.
 */
#include "agent_catalog/agent_catalog.hpp"

#include <gtest/gtest.h>

#include "support/records.hpp"

namespace vantrel::agent_catalog {
namespace {

using vantrel::testing::provider;

config::Model model(std::string id, std::string provider_id, std::string upstream,
                    bool enabled = true) {
  config::Model m = vantrel::testing::model(std::move(id), std::move(provider_id), enabled);
  m.model_id = std::move(upstream);
  // The name is built from m.id because the id parameter has already been moved from.
  m.name = "Model " + m.id;
  return m;
}

config::RouteRule route(std::string id, std::vector<std::string> models, bool enabled = true) {
  config::RouteRule r;
  r.id = std::move(id);
  r.name = "Route " + r.id;
  r.strategy = vantrel::config::RouteStrategy::Fixed;
  r.model_ids = std::move(models);
  r.enabled = enabled;
  return r;
}

// Each unusable item has one defect: dark sits on a disabled provider, orphan names a provider
// that is not listed, sleep is disabled itself, and the route dead has dark as its sole candidate.
// The route model/r is there to compete with the model r.
config::AppConfig fixture() {
  config::AppConfig c;
  c.providers = {provider("p"), provider("off", false), provider("vantrel")};
  c.models = {model("m", "p", "gpt-x"),        model("twin", "p", "gpt-x"),
              model("dark", "off", "y"),       model("orphan", "gone", "z"),
              model("sleep", "p", "s", false), model("mx", "vantrel", "x"),
              model("r", "p", "slash")};
  c.routes = {route("r1", {"m"}), route("x", {"m"}), route("offr", {"m"}, false),
              route("dead", {"dark"}), route("model/r", {"m"})};
  return c;
}

std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.binding + "|" + e.id + "|" + e.name);
  return out;
}

TEST(AgentCatalogBuild, RepeatedSelectionKeepsFirstPlace) {
  // The repeated r1 is dropped quietly and is not reported as a public id conflict, even though
  // both would give vantrel/r1.
  auto built = build(fixture(), {"r1", "r1", "model/m"});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(ids(*built),
            (std::vector<std::string>{"r1|vantrel/r1|Route r1", "model/m|p/gpt-x|Model m"}));
}

TEST(AgentCatalogBuild, RouteWithModelPrefixIsReadAsModel) {
  auto built = build(fixture(), {"model/r"});
  ASSERT_TRUE(built);
  // Had the route won, the public id would be vantrel/model/r.
  EXPECT_EQ(ids(*built), (std::vector<std::string>{"model/r|p/slash|Model r"}));
}

TEST(AgentCatalogBuild, Failures) {
  struct Case {
    std::vector<std::string> selections;
    std::string message;
  };
  // The two conflicts come from different bindings that reach the same public id: m and twin both
  // give p/gpt-x, while route x and model mx both give vantrel/x.
  const std::vector<Case> cases = {
      {{}, "Select at least one model or route"},
      {{"model/dark"}, "Model is unavailable"},    // provider disabled
      {{"model/orphan"}, "Model is unavailable"},  // provider missing
      {{"model/sleep"}, "Model is unavailable"},   // model disabled
      {{"model/none"}, "Model is unavailable"},
      {{"offr"}, "Route is unavailable"},  // disabled: before the route check
      {{"nope"}, "Route is unavailable"},
      {{"dead"}, "No compatible enabled candidate for this route"},
      {{"model/m", "model/twin"}, "Selected models have conflicting public IDs"},
      {{"x", "model/mx"}, "Selected models have conflicting public IDs"},
      {{"r1", "model/none"}, "Model is unavailable"},  // no partial list
  };
  for (const auto& c : cases) {
    auto built = build(fixture(), c.selections);
    ASSERT_FALSE(built) << c.message;
    EXPECT_EQ(built.error().message(), c.message);
    // The message stands alone, with no underlying cause chained beneath it.
    EXPECT_EQ(built.error().lines().size(), 1u);
  }
}

TEST(AgentCatalogBuild, NoRoutesAtAll) {
  config::AppConfig c;
  auto built = build(c, {"r1"});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "Route is unavailable");
}

TEST(AgentCatalogReconnect, SkipsDisconnectedAndSortsByAgent) {
  config::AppConfig c;
  // codex has no auto-connect entry and is still returned, so a missing entry counts as on. Only
  // an explicit false, as for claude, leaves an agent out.
  c.agent_selections = {{"gemini", "r1"}, {"codex", "model/m"}, {"claude", "r2"}};
  c.agent_auto_connect = {{"claude", false}, {"gemini", true}};
  auto targets = reconnect_targets(c);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].first, "codex");
  EXPECT_EQ(targets[0].second, "model/m");
  EXPECT_EQ(targets[1].first, "gemini");
  EXPECT_EQ(targets[1].second, "r1");
  // Equal pointers show that the name is a view of the map's key and not a copy, so the
  // configuration must outlive the targets.
  EXPECT_EQ(targets[1].first.data(), c.agent_selections.find("gemini")->first.data());

  c.agent_auto_connect.clear();
  EXPECT_EQ(reconnect_targets(c).size(), 3u);
}

TEST(AgentCatalogWireId, SameText) {
  // The slash passes through without being escaped or replaced.
  EXPECT_EQ(wire_id("vantrel/r1"), "vantrel/r1");
}

}  // namespace
}  // namespace vantrel::agent_catalog
