/*
 * Checks the edit functions for providers and routes against one small in-memory configuration.
 * The tests build it with sample(), pass a changed record with its previous id and a creating flag
 * to apply_provider_edit or apply_route_edit, and then read the same configuration back. Success
 * must carry through to whatever refers to the renamed id, while a refusal must leave the whole
 * configuration equal to a copy taken before. The last test runs a provider edit inside the
 * store's checked update, where the document and its stored key have to change together or not at
 * all.
 */
#include "lib/edit_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/store_fixture.hpp"
#include "support/records.hpp"

namespace vantrel::lib {
namespace {

using config::AppConfig;
using config::CatalogEntry;
using config::Model;
using config::Provider;
using config::RouteRule;
using ::testing::ElementsAre;

// Turns success and failure into one string, so a table row can hold either "ok" or the exact
// refusal text, and a mismatch prints the real message.
std::string outcome(const Result<void>& r) {
  return r ? "ok" : r.error().message();
}

Provider provider(std::string id) {
  Provider p = vantrel::testing::provider(std::move(id));
  // Reads p.id because the id parameter was moved from on the line before.
  p.name = "Name " + p.id;
  p.api_type = "anthropic_messages";
  return p;
}

Model model(std::string id, std::string provider_id, std::string upstream) {
  Model m = vantrel::testing::model(std::move(id), std::move(provider_id));
  m.model_id = std::move(upstream);
  // Copies from the field, since upstream has already been moved from.
  m.name = m.model_id;
  return m;
}

RouteRule route(std::string id, std::string strategy, std::vector<std::string> model_ids) {
  RouteRule r;
  r.id = std::move(id);
  r.name = "Route " + r.id;
  // The strategy is built from free text, so a rule can carry a name such as "weighted" that the
  // edit itself must then refuse.
  r.strategy = vantrel::config::RouteStrategy(strategy);
  r.model_ids = std::move(model_ids);
  r.enabled = true;
  return r;
}

AppConfig sample() {
  AppConfig c = AppConfig::make_default();
  c.providers = {provider("a"), provider("other")};
  // Two models belong to "a" and one to "other", so a rename of "a" has models to move and one to
  // leave. "gpt-x" occurs under both providers.
  c.models = {model("m1", "a", "gpt-x"), model("m2", "a", "gpt-y"), model("m3", "other", "gpt-x")};
  c.routes = {route("fast", "fixed", {"m1"}), route("pool", "round_robin", {"m1", "m2"})};
  // One agent selects the route "fast", one a model directly and one another route, so renaming
  // "fast" should touch the codex entry alone.
  c.agent_selections = {{"codex", "fast"}, {"claude", "model/m1"}, {"gemini", "pool"}};
  c.agent_catalogs = {{"codex",
                       {CatalogEntry{"fast", "vantrel/fast", "Fast"},
                        CatalogEntry{"model/m1", "a/gpt-x", "gpt-x"}}}};
  return c;
}

TEST(ProviderEdit, RenameMovesModelsAndReplacesInPlace) {
  AppConfig c = sample();
  Provider renamed = provider("b");
  // The previous id "a" marks this as a rename to "b". The two flags say that nothing is being
  // created and no test model is to be added.
  ASSERT_EQ(outcome(apply_provider_edit(c, renamed, std::string("a"), false, false)), "ok");
  // Comparing the whole record at index 0 shows both that all its fields were replaced and that
  // its place in the list was kept.
  EXPECT_EQ(c.providers.at(0), renamed);
  EXPECT_EQ(c.providers.size(), 2u);
  EXPECT_EQ(c.models[0].provider_id, "b");
  EXPECT_EQ(c.models[1].provider_id, "b");
  EXPECT_EQ(c.models[2].provider_id, "other");
}

TEST(ProviderEdit, Refusals) {
  struct Case {
    std::string id;
    // With no previous id and creating false, the edit applies to the provider that already has
    // the given id. With creating true, the same id counts as a duplicate.
    std::optional<std::string> previous;
    bool creating;
    std::string expected;
  };
  const Case cases[] = {
      {"b", std::string("gone"), false, "Provider no longer exists"},
      {"other", std::string("a"), false, "Provider ID already exists"},
      {"a", std::nullopt, true, "Provider ID already exists"},
      {"a", std::nullopt, false, "ok"},  // saved under its own id
      {"a", std::string("a"), false, "ok"},
      {"new", std::nullopt, true, "ok"},  // appended
  };
  for (const auto& c : cases) {
    AppConfig config = sample();
    // Each row starts from a fresh sample, and this copy lets a refused edit be checked for
    // partial changes anywhere in the configuration.
    const AppConfig before = config;
    const std::string got =
        outcome(apply_provider_edit(config, provider(c.id), c.previous, c.creating, false));
    EXPECT_EQ(got, c.expected) << c.id;
    if (got != "ok") {
      EXPECT_EQ(config, before) << c.id;
    }
  }
  AppConfig config = sample();
  // Repeats the accepted creation from the table to check where the record lands: after the
  // existing ones.
  ASSERT_TRUE(apply_provider_edit(config, provider("new"), std::nullopt, true, false));
  EXPECT_EQ(config.providers.back().id, "new");
}

TEST(ProviderEdit, TestModelIsAddedOnceWithItsDefaults) {
  AppConfig c = sample();
  Provider p = provider("b");
  // The blanks and the tab around the name must be trimmed, as the added model is expected to hold
  // plain "claude-test".
  p.test_model = "  claude-test \t";
  ASSERT_TRUE(apply_provider_edit(c, p, std::string("a"), false, true));
  ASSERT_EQ(c.models.size(), 4u);
  const Model& added = c.models.back();
  EXPECT_EQ(added.id.size(), 36u);
  // The model has to join the provider under its new id "b", not the "a" it was saved from.
  EXPECT_EQ(added.provider_id, "b");
  EXPECT_EQ(added.model_id, "claude-test");
  EXPECT_EQ(added.name, "claude-test");
  // The same API type that provider() gives the edited provider.
  EXPECT_EQ(added.api_type, "anthropic_messages");
  EXPECT_EQ(added.tier, config::ModelTier::Balanced);
  EXPECT_TRUE(added.enabled && added.supports_tools);
  EXPECT_FALSE(added.supports_vision || added.supports_reasoning);
  EXPECT_EQ(added.context_window, 1'000'000u);
  EXPECT_EQ(added.input_price_known, false);
  EXPECT_EQ(added.output_price_known, false);
  EXPECT_EQ(added.cache_price_known, false);

  // Served already (the moved models count), blank, or not asked for: nothing added.
  for (auto [test_model, add] : {std::pair{"gpt-x", true}, {"   ", true}, {"fresh", false}}) {
    // Starts over for each case, so that the count stays at the three sample models. For "gpt-x",
    // m1 has moved from "a" to "b" by the rename and already serves that name there.
    AppConfig again = sample();
    p.test_model = test_model;
    ASSERT_TRUE(apply_provider_edit(again, p, std::string("a"), false, add));
    EXPECT_EQ(again.models.size(), 3u) << test_model;
  }
}

TEST(RouteEdit, PrunesUnknownCandidatesAndTheirSettings) {
  AppConfig c = sample();
  // "gone" names no model and is dropped. The other two keep the order of the request, m2 before
  // m1, not the order of the model list.
  RouteRule r = route("pool", "round_robin", {"m2", "gone", "m1"});
  // Two entries must go for different reasons: "gone" is unknown, while m3 is a known model that
  // is not a candidate of this route.
  r.model_settings = {{"m1", {1, 5}}, {"gone", {1, 5}}, {"m3", {0, 1}}};
  ASSERT_EQ(outcome(apply_route_edit(c, r, std::string("pool"), false)), "ok");
  const RouteRule& saved = c.routes.at(1);
  EXPECT_THAT(saved.model_ids, ElementsAre("m2", "m1"));
  EXPECT_EQ(saved.model_settings.size(), 1u);
  EXPECT_TRUE(saved.model_settings.contains("m1"));

  // When nothing remains, routing's rule check decides.
  AppConfig empty = sample();
  // Pruning takes away the single candidate, leaving a fixed route with none, and the edit is
  // refused.
  EXPECT_EQ(outcome(apply_route_edit(empty, route("fast", "fixed", {"gone"}), std::string("fast"),
                                     false)),
            "Select one model for a fixed route, or multiple candidates for other strategies");
}

TEST(RouteEdit, RenameRewritesSelectionsAndCatalogBindings) {
  AppConfig c = sample();
  // Renames "fast" to "quick" and swaps its candidate from m1 to m2 in the same edit.
  ASSERT_EQ(
      outcome(apply_route_edit(c, route("quick", "fixed", {"m2"}), std::string("fast"), false)),
      "ok");
  EXPECT_EQ(c.routes.at(0).id, "quick");
  EXPECT_THAT(c.routes.at(0).model_ids, ElementsAre("m2"));
  EXPECT_EQ(c.routes.size(), 2u);
  EXPECT_EQ(c.agent_selections.at("codex"), "quick");
  EXPECT_EQ(c.agent_selections.at("claude"), "model/m1");
  EXPECT_EQ(c.agent_selections.at("gemini"), "pool");
  // Just the binding id follows the rename. The published name "vantrel/fast" and the label "Fast"
  // stay as they were, although the route's own name is now "Route quick".
  EXPECT_THAT(c.agent_catalogs.at("codex"),
              ElementsAre(CatalogEntry{"quick", "vantrel/fast", "Fast"},
                          CatalogEntry{"model/m1", "a/gpt-x", "gpt-x"}));
}

TEST(RouteEdit, Refusals) {
  struct Case {
    RouteRule route;
    // Used as for providers: no previous id and creating false means the route is saved under its
    // own id, which is why "fast" is accepted in one row and a duplicate in another.
    std::optional<std::string> previous;
    bool creating;
    std::string expected;
  };
  const Case cases[] = {
      {route("Fast!", "fixed", {"m1"}), std::nullopt, true,
       "Use lowercase letters, numbers, hyphens or underscores for the route ID"},
      {route("new", "weighted", {"m1"}), std::nullopt, true, "Unknown routing strategy"},
      {route("new", "fixed", {"m1"}), std::string("gone"), false, "Route no longer exists"},
      {route("pool", "fixed", {"m1"}), std::string("fast"), false, "Route ID already exists"},
      {route("fast", "fixed", {"m1"}), std::nullopt, true, "Route ID already exists"},
      {route("fast", "fixed", {"m2"}), std::nullopt, false, "ok"},
      {route("new", "qel", {"m1", "m3"}), std::nullopt, true, "ok"},
  };
  for (const auto& c : cases) {
    AppConfig config = sample();
    // As with providers, a refusal must not leave a half-applied edit, such as rewritten
    // selections with the old route still in place.
    const AppConfig before = config;
    const std::string got = outcome(apply_route_edit(config, c.route, c.previous, c.creating));
    EXPECT_EQ(got, c.expected) << c.route.id;
    if (got != "ok") {
      EXPECT_EQ(config, before) << c.route.id;
    }
  }
  AppConfig config = sample();
  ASSERT_TRUE(apply_route_edit(config, route("new", "qel", {"m1"}), std::nullopt, true));
  EXPECT_EQ(config.routes.back().id, "new");
}

// The edits inside the store's checked update: a refused edit writes nothing
// and moves no key; an accepted rename moves the key with the document.
TEST(EditInStore, ProviderRenameWithKeyMoveOrNothing) {
  config::fixture::TempHome home;
  auto store = config::fixture::open_store(home.db_path());
  ASSERT_TRUE(store->update([](AppConfig& c) { c = sample(); }));
  ASSERT_TRUE(store->write_secret(config::provider_account("a"), "sk-a"));
  // Keeps the stored document as raw text, so the check after the refusal would notice any change
  // in what was written, not just in the parsed values.
  const std::string row = *config::fixture::stored_config(home.db_path());

  // Saves as an editor would: the edit and the key change go to the store in one call. The
  // accounts of the old and new id are both named, and the optional key is the newly typed one, if
  // any.
  auto save = [&](const Provider& p, std::string original, std::optional<std::string> key) {
    // The callback returns the edit's result, so a refusal reaches the store, which must then drop
    // both the document and the key change.
    return store->update_checked(
        [&](AppConfig& c) { return apply_provider_edit(c, p, original, false, false); },
        config::CredentialChange{config::provider_account(original), config::provider_account(p.id),
                                 std::move(key)});
  };
  // A new key is supplied with the refused rename, so the checks below can show that it neither
  // replaced the key of "a" nor appeared under "other".
  EXPECT_EQ(outcome(save(provider("other"), "a", "sk-new")), "Provider ID already exists");
  EXPECT_EQ(*config::fixture::stored_config(home.db_path()), row);
  EXPECT_EQ(store->read_secret(config::provider_account("a")), "sk-a");
  EXPECT_EQ(store->read_secret(config::provider_account("other")), std::nullopt);

  // With no new key given, the existing "sk-a" must move from the account of "a" to that of "b".
  ASSERT_EQ(outcome(save(provider("b"), "a", std::nullopt)), "ok");
  EXPECT_EQ(store->read().providers.at(0).id, "b");
  EXPECT_EQ(store->read().models.at(0).provider_id, "b");
  EXPECT_EQ(store->read_secret(config::provider_account("b")), "sk-a");
  EXPECT_EQ(store->read_secret(config::provider_account("a")), std::nullopt);
}

}  // namespace
}  // namespace vantrel::lib
