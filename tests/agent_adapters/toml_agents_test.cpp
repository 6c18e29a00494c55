/*
 * Checks that the Kimi and Grok renderers edit TOML text in place, keeping the user's comments,
 * layout and tables. Raw comparisons pin the formatting, and many results are parsed again with
 * toml++ to prove that the text is valid and the values sit in the right tables. Rendering writes
 * a single entry named vantrel; the catalog step then replaces it with one table per catalog entry
 * and sets the default. The expected render fixtures also serve as input to the catalog tests, so
 * a change to one affects both stages.
 */
#include "agent_adapters/toml_agents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "agent_adapters/fixture.hpp"

namespace vantrel::agent_adapters {
namespace {

using test::fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The ids contain characters that a bare TOML key cannot hold. Without quotes, deepseek.chat would
// be read as a table chat inside deepseek, and a slash would not parse.
const std::vector<config::CatalogEntry> kCatalog = {
    {"r1", "vantrel/r1", "Route 1"},
    {"model/m2", "openrouter/x-1.5", "X 1.5"},
    {"model/m3", "deepseek.chat", "DS"},
};

// A failure is recorded with its chain and yields an empty string, so the caller's own comparisons
// still run.
std::string ok(const Result<std::string>& out) {
  EXPECT_TRUE(out) << (out ? "" : out.error().chain());
  return out ? *out : std::string();
}

std::string kimi(std::string_view text, std::string_view protocol = "chat_completions") {
  return ok(render_kimi(text, render_values("kimi", 9527, "vantrel/r1", protocol)));
}
// The default protocol differs from the Kimi helper's: here it is messages, which the Grok test
// checks as api_backend.
std::string grok(std::string_view text, std::string_view protocol = "messages") {
  return ok(render_grok(text, render_values("grok", 9527, "vantrel/r1", protocol)));
}

// The names of the tables under `key`, as toml++ reads them.
std::vector<std::string> table_names(const std::string& text, std::string_view key) {
  std::vector<std::string> names;
  const toml::table t = toml::parse(text);
  // Every key below is listed, whatever kind of value it holds. A missing key, or one that is not
  // a table, gives an empty list.
  if (const auto* tables = t[key].as_table()) {
    for (const auto& [name, value] : *tables) names.emplace_back(name.str());
  }
  return names;
}

TEST(KimiRenderer, HandFormattedFileKeepsItsProvidersModelsAndComments) {
  const std::string out = kimi(fixture("kimi.toml"));
  EXPECT_EQ(out, fixture("kimi.expected.toml"));
  const toml::table t = toml::parse(out);
  EXPECT_EQ(t["default_model"].value<std::string>(), "vantrel");
  EXPECT_EQ(t["providers"]["vantrel"]["type"].value<std::string>(), "openai");
  EXPECT_EQ(t["providers"]["vantrel"]["api_key"].value<std::string>(), "vantrel-local-kimi");
  // The renderer does not write timeout itself, so this value must have survived from the existing
  // provider table.
  EXPECT_EQ(t["providers"]["vantrel"]["timeout"].value<std::int64_t>(), 30);
  EXPECT_EQ(t["providers"]["vantrel"]["custom_headers"]["x-vantrel-agent"].value<std::string>(),
            "kimi");
  EXPECT_EQ(t["models"]["vantrel"]["max_context_size"].value<std::int64_t>(), 128000);
  EXPECT_EQ(t["providers"]["moonshot"]["api_key"].value<std::string>(), "sk-moon");
}

TEST(KimiRenderer, AbsentFileGetsOnlyTheGatewaysEntries) {
  EXPECT_EQ(kimi(""), fixture("kimi_empty.expected.toml"));
  EXPECT_EQ(kimi(" \r\n\t"), fixture("kimi_empty.expected.toml"));
  // Only the protocol "messages" selects the other variant.
  EXPECT_EQ(toml::parse(kimi("", "messages"))["providers"]["vantrel"]["type"].value<std::string>(),
            "anthropic");
  EXPECT_EQ(kimi("", "responses"), kimi("", ""));
}

TEST(KimiRenderer, InlineTablesAreEditedInline) {
  // The existing type keeps its place and gets a new value, and the missing keys are added inside
  // the braces. default_model has to come before the [models.vantrel] header, because after it the
  // key would belong to that table.
  EXPECT_EQ(kimi("providers = { vantrel = { type = \"x\", custom_headers = {} } }\n"),
            "providers = { vantrel = { type = \"openai\", custom_headers = { x-vantrel-agent = "
            "\"kimi\" }, "
            "base_url = \"http://127.0.0.1:9527/v1\", api_key = \"vantrel-local-kimi\" } }\n"
            "default_model = \"vantrel\"\n"
            "\n[models.vantrel]\nprovider = \"vantrel\"\nmodel = \"vantrel/r1\"\nmax_context_size "
            "= 128000\n");
}

TEST(KimiRenderer, DottedKeysStayDotted) {
  // New keys follow the last vantrel line in the same dotted style, ahead of other.type, and the
  // trailing comment stays on its line. default_model moves to the very top, since below
  // [providers] it would no longer be a root key.
  const std::string out = kimi("[providers]\nvantrel.type = \"x\"   # mine\nother.type = \"y\"\n");
  EXPECT_EQ(out,
            "default_model = \"vantrel\"\n\n"
            "[providers]\nvantrel.type = \"openai\"   # mine\nvantrel.base_url = "
            "\"http://127.0.0.1:9527/v1\"\n"
            "vantrel.api_key = \"vantrel-local-kimi\"\nother.type = \"y\"\n"
            "\n[providers.vantrel.custom_headers]\nx-vantrel-agent = \"kimi\"\n"
            "\n[models.vantrel]\nprovider = \"vantrel\"\nmodel = \"vantrel/r1\"\nmax_context_size "
            "= 128000\n");
  // TOML forbids reopening a table made by dotted keys but allows a new subtable under it. Parsing
  // again confirms that the added headers table is accepted.
  EXPECT_EQ(toml::parse(out)["providers"]["vantrel"]["custom_headers"]["x-vantrel-agent"]
                .value<std::string>(),
            "kimi");
}

TEST(TomlRenderers, NeededTablesHoldingOtherValuesAreRefused) {
  // The message names just the last key of the path, so providers.vantrel is reported as vantrel.
  // An empty array and an array of tables are refused like scalars, because neither is a plain
  // table.
  struct Case {
    std::string_view name, text, message;
    bool is_kimi;
  } cases[] = {
      {"kimi providers", "providers = \"x\"\n", "Invalid table: providers", true},
      {"kimi provider", "[providers]\nvantrel = 1\n", "Invalid table: vantrel", true},
      {"kimi headers", "[providers.vantrel]\ncustom_headers = []\n",
       "Invalid table: custom_headers", true},
      {"kimi models", "[[models]]\n", "Invalid table: models", true},
      {"grok models", "models = 1\n", "Invalid table: models", false},
      {"grok model", "model = \"x\"\n", "Invalid table: model", false},
      {"grok model entry", "model = { vantrel = true }\n", "Invalid table: vantrel", false},
      {"kimi, not TOML", "default_model = \n", "Invalid TOML configuration", true},
      {"grok, not TOML", "[model\n", "Invalid TOML configuration", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = render_values(c.is_kimi ? "kimi" : "grok", 9527, "m", "chat_completions");
    auto out = c.is_kimi ? render_kimi(c.text, values) : render_grok(c.text, values);
    // This must stop the test, as error() has no meaning on a successful result.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // The reader's error stays beneath.
  EXPECT_THAT(render_kimi("a = \n", render_values("kimi", 1, "m", "")).error().chain(),
              HasSubstr("line 1"));
}

TEST(KimiCatalog, ReplacesTheGatewaysModelsAndKeepsTheOthers) {
  const std::string rendered = fixture("kimi.expected.toml");
  // The default is the second entry, so default_model must change from the rendered vantrel to
  // openrouter/x-1.5.
  const std::string out = ok(render_kimi_catalog(rendered, kCatalog, kCatalog[1]));
  EXPECT_EQ(out, fixture("kimi_catalog.expected.toml"));
  const toml::table t = toml::parse(out);
  EXPECT_EQ(t["default_model"].value<std::string>(), "openrouter/x-1.5");
  // Finding the id as one key proves that it was written in quotes and not split at the dot.
  EXPECT_EQ(t["models"]["deepseek.chat"]["model"].value<std::string>(), "deepseek.chat");
  EXPECT_THAT(table_names(out, "models"),
              ::testing::UnorderedElementsAre("moonshot-k2", "vantrel/r1", "openrouter/x-1.5",
                                              "deepseek.chat"));

  // A reconnect with a smaller catalog drops the tables of the entries gone.
  const std::string smaller =
      ok(render_kimi_catalog(out, std::span(kCatalog).first(1), kCatalog[0]));
  EXPECT_THAT(table_names(smaller, "models"),
              ::testing::UnorderedElementsAre("moonshot-k2", "vantrel/r1"));
  EXPECT_EQ(toml::parse(smaller)["default_model"].value<std::string>(), "vantrel/r1");
}

TEST(KimiCatalog, UserModelNamedLikeACatalogIdConflicts) {
  // This table names openrouter as its provider, so it is the user's own. Overwriting it would
  // lose their settings, and the catalog step refuses instead.
  const std::string rendered =
      kimi("[models.\"openrouter/x-1.5\"]\nprovider = \"openrouter\"\nmodel = \"x-1.5\"\n");
  auto out = render_kimi_catalog(rendered, kCatalog, kCatalog[0]);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "Kimi model ID conflicts with an existing model: openrouter/x-1.5");
  EXPECT_EQ(render_kimi_catalog("models = 1\n", kCatalog, kCatalog[0]).error().message(),
            "Invalid table: models");
  EXPECT_FALSE(render_kimi_catalog("[a\n", kCatalog, kCatalog[0]));
}

TEST(GrokRenderer, HandFormattedFileKeepsItsModelsAndOtherPorts) {
  const std::string out = grok(fixture("grok.toml"));
  EXPECT_EQ(out, fixture("grok.expected.toml"));
  const toml::table t = toml::parse(out);
  // Two similar names are in play: models holds the choice of default, while model holds one table
  // per entry.
  EXPECT_EQ(t["models"]["default"].value<std::string>(), "vantrel");
  EXPECT_EQ(t["models"]["fast"].value<std::string>(), "grok-3-mini");
  EXPECT_EQ(t["model"]["vantrel"]["api_backend"].value<std::string>(), "messages");
  EXPECT_EQ(grok("", "messages"), fixture("grok_empty.expected.toml"));
  EXPECT_EQ(toml::parse(grok("", "chat_completions"))["model"]["vantrel"]["api_backend"]
                .value<std::string>(),
            "chat_completions");
}

TEST(GrokCatalog, CopiesTheGatewayTableForEveryEntryAndKeepsOtherAddresses) {
  const std::string rendered = fixture("grok.expected.toml");
  const std::string out = ok(render_grok_catalog(rendered, kCatalog, kCatalog[0]));
  EXPECT_EQ(out, fixture("grok_catalog.expected.toml"));
  const toml::table t = toml::parse(out);
  EXPECT_EQ(t["models"]["default"].value<std::string>(), "vantrel/r1");
  EXPECT_EQ(t["model"]["openrouter/x-1.5"]["name"].value<std::string>(), "X 1.5");
  EXPECT_EQ(t["model"]["deepseek.chat"]["base_url"].value<std::string>(),
            "http://127.0.0.1:9527/v1");
  // The name starts with vantrel/, but the table points to port 9000 and not 9527. Cleaning up
  // goes by address, so the entries of a gateway on another port stay.
  EXPECT_EQ(t["model"]["vantrel/old"]["base_url"].value<std::string>(), "http://127.0.0.1:9000/v1");

  // Reconnected with a smaller catalog: the earlier tables of this address go.
  const std::string again = grok(out);
  // Skipping two entries leaves deepseek.chat alone. The tables for vantrel/r1 and
  // openrouter/x-1.5 go, while grok-4 and the other port's entry remain.
  const std::string smaller =
      ok(render_grok_catalog(again, std::span(kCatalog).subspan(2), kCatalog[2]));
  EXPECT_THAT(table_names(smaller, "model"),
              ::testing::UnorderedElementsAre("grok-4", "vantrel/old", "deepseek.chat"));
}

TEST(GrokCatalog, ConflictsAndAMissingTemplate) {
  const std::vector<config::CatalogEntry> taken = {{"model/g", "grok-4", "Grok"}};
  auto conflict = render_grok_catalog(fixture("grok.expected.toml"), taken, taken[0]);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "Grok model ID conflicts with an existing model: grok-4");

  // The vantrel key exists but holds a string, so there is no table to copy and the step fails.
  auto no_template = render_grok_catalog("[model]\nvantrel = \"x\"\n", kCatalog, kCatalog[0]);
  ASSERT_FALSE(no_template);
  EXPECT_EQ(no_template.error().message(), "Invalid Grok model configuration");

  // An inline template is copied inline.
  const std::string out =
      ok(render_grok_catalog("model = { vantrel = { name = \"Vantrel\", model = \"m\", base_url = "
                             "\"u\", api_key = \"vantrel-local-grok\" } }\n",
                             std::span(kCatalog).first(1), kCatalog[0]));
  EXPECT_EQ(out,
            "model = { \"vantrel/r1\" = { name = \"Route 1\", model = \"vantrel/r1\", base_url = "
            "\"u\", api_key = "
            "\"vantrel-local-grok\" } }\n\n[models]\ndefault = \"vantrel/r1\"\n");
}

}  // namespace
}  // namespace vantrel::agent_adapters
