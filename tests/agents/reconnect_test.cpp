/*
 * Runs reconnect_saved_agents() on a real configuration store in a temporary home and checks its
 * effects in three places: the returned result, the agents' own files and the saved configuration.
 * The Saved fixture stores one provider, one model, two routes and the state of four agents. A
 * test first changes that state through the store, then reconnects, then reads the store again,
 * because the reconnect writes catalogs and connection flags back into it. One failing agent makes
 * the whole result an error even though others were connected.
 */
#include "agents/reconnect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agents/restore.hpp"
#include "agents_home.hpp"
#include "config/app_config.hpp"

namespace vantrel::agents {
namespace {

using namespace test;
using ::testing::HasSubstr;

config::RouteRule route(std::string id, std::string name) {
  config::RouteRule r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.strategy = vantrel::config::RouteStrategy::Fixed;
  r.model_ids = {"m"};
  r.enabled = true;
  return r;
}

// The store's database lies inside home, so home is declared first: it exists before the store
// opens and outlives the fixture's reference to it. The constructor throws because fatal test
// assertions cannot be used in one.
struct Saved {
  TempHome home;
  std::shared_ptr<config::ConfigStore> store;

  Saved() {
    auto opened = config::ConfigStore::open(home.path() / ".vantrel" / "vantrel.db");
    if (!opened) throw std::runtime_error(opened.error().chain());
    store = *opened;
    auto saved = store->update([](config::AppConfig& c) {
      config::Provider p;
      p.id = "p";
      p.name = "P";
      p.enabled = true;
      c.providers = {p};
      config::Model m;
      m.id = "m";
      m.provider_id = "p";
      m.model_id = "gpt-x";
      m.name = "GPT X";
      m.enabled = true;
      c.models = {m};
      c.routes = {route("r1", "Route one"), route("r2", "Route two")};
      c.port = 9527;
      // Four agents in different states: codex has a catalog with an outdated route name, claude
      // depends on r2 alone, opencode has a selection but no catalog, and grok has a selection but
      // is switched off below.
      c.agent_selections = {
          {"codex", "r1"}, {"claude", "r2"}, {"grok", "r1"}, {"opencode", "model/m"}};
      c.agent_catalogs = {
          {"codex", {{"r1", "vantrel/r1", "Old name"}, {"model/m", "p/gpt-x", "GPT X"}}},
          {"claude", {{"r2", "vantrel/r2", "Route two"}}}};
      c.agent_auto_connect = {{"grok", false}};
    });
    if (!saved) throw std::runtime_error(saved.error().chain());
  }
};

TEST(Reconnect, EveryAgentIsTriedAndFailuresAreListed) {
  Saved s;
  const fs::path h = s.home.path();
  ASSERT_TRUE(s.store->update([](config::AppConfig& c) {
    c.routes[0].name = "Renamed";
    // Disables r2, the route claude is bound to, so claude must fail while codex and opencode,
    // bound to r1 and the model, can still connect.
    c.routes[1].enabled = false;
  }));

  auto result = reconnect_saved_agents(*s.store);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Could not reconnect agents:\nclaude: Route is unavailable");

  // Codex was written with the route's new name, and its saved catalog too.
  const auto models = boost::json::parse(read_file(h / ".codex/vantrel-models.json").value());
  EXPECT_EQ(models.at_pointer("/models/0/display_name"), "Renamed");
  EXPECT_TRUE(owned_by("codex", 9527));
  const config::AppConfig after = s.store->read();
  EXPECT_EQ(after.agent_catalogs.at("codex").front().name, "Renamed");
  // The fixture had no entry for codex; a successful connect adds one set to true. For claude,
  // which failed, the entry must stay absent, not become false.
  EXPECT_EQ(after.agent_auto_connect.at("codex"), true);

  // An agent without a saved catalog is connected with its binding alone.
  EXPECT_EQ(after.agent_catalogs.at("opencode"),
            (std::vector<config::CatalogEntry>{{"model/m", "p/gpt-x", "GPT X"}}));
  EXPECT_TRUE(owned_by("opencode", 9527));

  // The failed agent keeps its saved catalog and has no file; the agent the
  // user disconnected is left alone.
  EXPECT_EQ(after.agent_catalogs.at("claude").front().binding, "r2");
  EXPECT_FALSE(after.agent_auto_connect.contains("claude"));
  EXPECT_FALSE(fs::exists(h / ".claude/settings.json"));
  EXPECT_FALSE(fs::exists(h / ".grok/config.toml"));
  EXPECT_EQ(after.agent_auto_connect.at("grok"), false);
  EXPECT_EQ(after.agent_selections.at("grok"), "r1");
  EXPECT_FALSE(after.agent_catalogs.contains("grok"));
}

TEST(Reconnect, SavedBindingOutsideItsCatalogAndNoSelections) {
  Saved s;
  ASSERT_TRUE(s.store->update([](config::AppConfig& c) {
    // The route r2 exists and is enabled, but codex's saved catalog lists just r1 and model/m. The
    // default has to be one of the catalog's entries, so the connect is refused.
    c.agent_selections = {{"codex", "r2"}};
    c.agent_auto_connect.clear();
  }));
  auto result = reconnect_saved_agents(*s.store);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Could not reconnect agents:\ncodex: Default model must be selected");

  ASSERT_TRUE(s.store->update([](config::AppConfig& c) { c.agent_selections.clear(); }));
  // Claude has no selection any more, yet its file still names a gateway model. Reconnecting
  // succeeds with nothing to connect and removes that key, leaving an empty object.
  write_file(s.home.path() / ".claude/settings.json", R"({"model":"vantrel/r1"})");
  ASSERT_TRUE(reconnect_saved_agents(*s.store));
  // The stale selection was repaired before anything else.
  EXPECT_EQ(read_file(s.home.path() / ".claude/settings.json"), "{}");
}

}  // namespace
}  // namespace vantrel::agents
