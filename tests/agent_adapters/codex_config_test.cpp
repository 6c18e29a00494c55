/*
 * Tests `edit_codex_config`, which takes the text of a Codex config.toml and returns it with the
 * gateway's settings put in. Most successful edits are compared byte for byte, to show that the
 * user's layout and comments survive, and some are also parsed with toml++ to show that the result
 * means the right thing. `edit` supplies a fixed port, catalog and path, and `edited` adds the
 * expectation that the edit succeeds.
 */
#include "agent_adapters/codex_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "agent_adapters/fixture.hpp"

namespace vantrel::agent_adapters {
namespace {

using test::crlf;
using test::fixture;

// The first field is the binding a caller selects, the second the model name written to the file:
// "model/m2" ends up as model = "openrouter/x-1.5".
const std::vector<config::CatalogEntry> kCatalog = {
    {"r1", "vantrel/r1", "Route 1"},
    {"model/m2", "openrouter/x-1.5", "X 1.5"},
};

Result<std::string> edit(
    std::string_view text, std::string_view binding = "model/m2",
    const std::filesystem::path& catalog_path = "/home/u/.codex/vantrel-models.json") {
  return edit_codex_config(text, 9527, binding, kCatalog, catalog_path);
}

// A failed edit is recorded with its whole error chain and gives an empty string, so the test goes
// on and its comparisons fail as well.
std::string edited(std::string_view text, std::string_view binding = "model/m2") {
  auto out = edit(text, binding);
  EXPECT_TRUE(out) << (out ? "" : out.error().chain());
  return out ? *out : std::string();
}

// What Codex will read: the keys the edit sets, through toml++.
void expect_gateway_settings(const std::string& text, std::string_view model) {
  const toml::table t = toml::parse(text);
  EXPECT_EQ(t["model"].value<std::string>(), model);
  EXPECT_EQ(t["model_provider"].value<std::string>(), "vantrel");
  EXPECT_EQ(t["web_search"].value<std::string>(), "disabled");
  const auto provider = t["model_providers"]["vantrel"];
  EXPECT_EQ(provider["name"].value<std::string>(), "Vantrel");
  // 9527 is the port that `edit` passes in.
  EXPECT_EQ(provider["base_url"].value<std::string>(), "http://127.0.0.1:9527/v1");
  EXPECT_EQ(provider["wire_api"].value<std::string>(), "responses");
  EXPECT_EQ(provider["http_headers"]["x-vantrel-agent"].value<std::string>(), "codex");
}

// The exact comparison guards comments and spacing, which a parse would not notice; the parsed
// values then guard against an expected file that is itself wrong.
TEST(CodexConfig, HandFormattedFileChangesOnlyInTheKeysItSets) {
  const std::string out = edited(fixture("codex.toml"));
  EXPECT_EQ(out, fixture("codex.expected.toml"));
  expect_gateway_settings(out, "openrouter/x-1.5");
  const toml::table t = toml::parse(out);
  EXPECT_EQ(t["model_catalog_json"].value<std::string>(), "/home/u/.codex/vantrel-models.json");
  // The user's own settings, outside the keys the edit sets, must still be readable.
  EXPECT_EQ(t["tui"]["theme"].value<std::string>(), "dark");
  EXPECT_EQ(t["model_providers"]["openrouter"]["http_headers"]["HTTP-Referer"].value<std::string>(),
            "https://example.org");

  // The same file with CR LF line breaks keeps them, in the new lines too.
  EXPECT_EQ(edited(crlf(fixture("codex.toml"))), crlf(fixture("codex.expected.toml")));
}

// An inline table cannot be extended by a later [model_providers.vantrel] section in TOML, so new
// members have to go inside the braces.
TEST(CodexConfig, InlineProviderTableStaysInlineAndKeepsItsVantrelMember) {
  const std::string out = edited(fixture("codex_inline.toml"), "r1");
  EXPECT_EQ(out, fixture("codex_inline.expected.toml"));
  expect_gateway_settings(out, "vantrel/r1");
  const toml::table t = toml::parse(out);
  EXPECT_EQ(t["model_providers"]["vantrel"]["env_key"].value<std::string>(), "MINE");
  EXPECT_EQ(t["model_providers"]["openrouter"]["name"].value<std::string>(), "OpenRouter");

  // A missing member is added inside the inline table.
  EXPECT_EQ(
      edited("model_providers = { other = { name = \"O\" } }\n", "r1"),
      "model_providers = { other = { name = \"O\" }, vantrel = { name = \"Vantrel\", "
      "base_url = \"http://127.0.0.1:9527/v1\", wire_api = \"responses\", http_headers = { "
      "x-vantrel-agent = "
      "\"codex\" } } }\nmodel = \"vantrel/r1\"\nmodel_provider = \"vantrel\"\nmodel_catalog_json = "
      "\"/home/u/.codex/vantrel-models.json\"\nweb_search = \"disabled\"\n");
}

TEST(CodexConfig, BlankFileIsAnEmptyDocument) {
  const std::string expected = fixture("codex_empty.expected.toml");
  // The last input holds a no-break space and an ideographic space. TOML does not count these as
  // whitespace, so a plain parse would refuse text that looks blank to the user.
  for (std::string_view text : {"", " \n\t\r\n", "\u00a0\u3000\n"}) {
    auto out = edit_codex_config(text, 9527, "r1", kCatalog, "/p.json");
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(*out, expected);
  }
}

// The gateway's own members are overwritten where they stand ("mine" becomes "Vantrel", "chat"
// becomes "responses"), and missing ones are added at the end of their table.
TEST(CodexConfig, ExistingProviderKeepsTheUsersMembersAndHeaders) {
  const std::string out = edited(
      "[model_providers.vantrel]\n"
      "name = \"mine\"\n"
      "request_max_retries = 2   # kept\n"
      "wire_api = \"chat\"\n"
      "\n"
      "[model_providers.vantrel.http_headers]\n"
      "X-Other = \"1\"\n",
      "r1");
  // The top-level keys must come before the first table header, because after it they would belong
  // to that table. The user's retry setting, its comment and the X-Other header stay.
  EXPECT_EQ(out,
            "model = \"vantrel/r1\"\n"
            "model_provider = \"vantrel\"\n"
            "model_catalog_json = \"/home/u/.codex/vantrel-models.json\"\n"
            "web_search = \"disabled\"\n"
            "\n"
            "[model_providers.vantrel]\n"
            "name = \"Vantrel\"\n"
            "request_max_retries = 2   # kept\n"
            "wire_api = \"responses\"\n"
            "base_url = \"http://127.0.0.1:9527/v1\"\n"
            "\n"
            "[model_providers.vantrel.http_headers]\n"
            "X-Other = \"1\"\n"
            "x-vantrel-agent = \"codex\"\n");
}

// Each case must fail with its exact top-level message. The case "[a" with binding "nope" is wrong
// in two ways and fixes the order: the text is parsed before the binding is looked up.
TEST(CodexConfig, RefusedFilesAndSelections) {
  struct Case {
    std::string_view name, text, binding, message;
  } cases[] = {
      {"providers as a string", "model_providers = \"x\"\n", "r1", "Invalid provider table"},
      {"providers as an array of tables", "[[model_providers]]\nname = \"x\"\n", "r1",
       "Invalid provider table"},
      {"vantrel as a number", "[model_providers]\nvantrel = 1\n", "r1", "Invalid provider table"},
      {"inline vantrel as a string", "model_providers = { vantrel = \"x\" }\n", "r1",
       "Invalid provider table"},
      {"headers as a string", "[model_providers.vantrel]\nhttp_headers = \"x\"\n", "r1",
       "Invalid provider headers"},
      {"not TOML", "model = \n", "r1", "parse existing Codex config.toml"},
      {"not TOML, before the binding is looked at", "[a\n", "nope",
       "parse existing Codex config.toml"},
      {"binding not in the catalog", "model = \"x\"\n", "nope", "Default model must be selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops at the first case that is wrongly accepted, since there would be no error to read; the
    // trace names that case.
    auto out = edit(c.text, c.binding);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // `message()` holds only the summary, while `chain()` must also carry the parser's position, so
  // the user can find the broken line.
  auto parse = edit("model = \n");
  EXPECT_THAT(parse.error().chain(), ::testing::HasSubstr("line 1"));
  // With an empty catalog even "r1" is refused, and a blank file does not get round that check.
  EXPECT_EQ(edit_codex_config("", 9527, "r1", {}, "/p.json").error().message(),
            "Default model must be selected");
}

TEST(CodexConfig, CatalogPathBytesThatAreNotUtf8AreReplaced) {
  // A Linux path may hold any bytes, but TOML must be UTF-8, and 0xFF never occurs in UTF-8.
  // Written unchanged, it would make the whole file unreadable, so U+FFFD takes its place.
  auto out = edit("", "r1", std::filesystem::path("/home/\xff/m.json"));
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(toml::parse(*out)["model_catalog_json"].value<std::string>(), "/home/\uFFFD/m.json");
}

}  // namespace
}  // namespace vantrel::agent_adapters
