/*
 * Checks how a user's configuration is freed from gateway settings, and how gateway references are
 * found in it. The revert tables give an original, an applied and a current version as JSON text;
 * v() parses them, the function under test merges them, and show() turns result and expectation
 * into text for comparison. The model table adds the rule that a gateway model is reverted even
 * after the user switched to another one. The remaining tests cover the searches for model ids,
 * for URLs on a given port and for endpoint keys. The rows share no state, so they can be
 * reordered or extended freely.
 */
#include "ownership/revert.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "ownership/gateway_refs.hpp"

namespace vantrel::ownership {
namespace {

// JSON text, or null for an absent version.
Version v(const char* text) {
  // A null pointer is an absent version, which differs from the text "null", a JSON value. Text
  // that does not parse fails the test and continues as absent; ASSERT_TRUE cannot be used in a
  // function that returns a value.
  if (!text) return std::nullopt;
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? Version(*value) : std::nullopt;
}

std::string show(const Version& version) {
  // The marker is not JSON, so an absent version cannot be mistaken for a written value.
  return version ? json::write(*version) : "<absent>";
}

// Null in any of the four version fields stands for absent; in expected it means the revert leaves
// nothing.
struct RevertCase {
  const char* name;
  const char* original;
  const char* applied;
  const char* current;
  const char* expected;
};

// The rows follow one order of decisions. If current equals applied, the original comes back, even
// if that is absent. If applied equals the original, current stays. If applied and current are
// both objects, the same decisions run for each key. In other cases the user's current version
// stays, a deletion included. Equality ignores key order but tells 2 from 2.0.
TEST(Revert, Table) {
  // Worked example, "user edit of our key stays": "a" is 1, 2, 3 and keeps the user's 3; "b" is
  // absent, 2, 2 and goes; "u" is absent, absent, 0 and stays, giving {"a":3,"u":0}. When a merge
  // empties an object, the result is absent if there was no original, but {} if the original was
  // an object. An original that is no object, such as [1], counts as having no keys.
  const RevertCase cases[] = {
      {"nothing of ours, file kept", nullptr, nullptr, R"({"a":1})", R"({"a":1})"},
      {"nothing anywhere", nullptr, nullptr, nullptr, nullptr},
      {"we wrote the original back", R"({"a":1})", R"({"a":1})", R"({"a":2})", R"({"a":2})"},
      {"we deleted, user recreated", R"({"a":1})", nullptr, R"({"b":1})", R"({"b":1})"},
      {"we deleted, still gone", R"({"a":1})", nullptr, nullptr, R"({"a":1})"},
      {"user deleted what we wrote", R"({"a":1})", R"({"a":2})", nullptr, nullptr},
      {"untouched since we wrote", R"({"a":1})", R"({"a":2})", R"({"a":2})", R"({"a":1})"},
      {"we created, untouched", nullptr, R"({"a":2})", R"({"a":2})", nullptr},
      {"scalar edited by the user", "1", "2", "3", "3"},
      {"integer to float is an edit", "1", "2", "2.0", "2.0"},
      {"float to integer is an edit", R"({"t":0})", R"({"t":1.0})", R"({"t":1})", R"({"t":1})"},
      {"key order does not matter", R"({"a":1})", R"({"x":1,"y":2})", R"({"y":2,"x":1})",
       R"({"a":1})"},
      {"merge: user key added where we changed", R"({"a":1,"b":1})", R"({"a":2,"b":1})",
       R"({"a":2,"b":1,"u":5})", R"({"a":1,"b":1,"u":5})"},
      {"merge: key we added and user left goes", R"({"a":1})", R"({"a":1,"ours":1})",
       R"({"a":1,"ours":1,"u":1})", R"({"a":1,"u":1})"},
      {"merge: key we removed comes back", R"({"a":1,"gone":"x"})", R"({"a":1})",
       R"({"a":1,"u":1})", R"({"a":1,"gone":"x","u":1})"},
      {"merge: user re-added a key we removed", R"({"gone":"x"})", R"({"k":1})",
       R"({"k":1,"gone":"y"})", R"({"gone":"y"})"},
      {"merge: user edit of our key stays", R"({"a":1})", R"({"a":2,"b":2})",
       R"({"a":3,"b":2,"u":0})", R"({"a":3,"u":0})"},
      {"merge: nested", R"({"p":{"x":1,"k":0}})", R"({"p":{"x":2,"k":0}})",
       R"({"p":{"x":2,"k":0,"u":true}})", R"({"p":{"x":1,"k":0,"u":true}})"},
      {"merge: empty result without original", nullptr, R"({"a":1})", R"({"a":1,"b":2})",
       R"({"b":2})"},
      {"merge: emptied, no original, absent", nullptr, R"({"a":1,"z":1})", R"({"a":1})", nullptr},
      {"merge: emptied with original object", R"({})", R"({"a":1,"z":1})", R"({"a":1})", "{}"},
      {"merge: nested object we created and user extended", R"({})", R"({"p":{"x":1}})",
       R"({"p":{"x":1,"u":1}})", R"({"p":{"u":1}})"},
      {"merge: original not an object", "[1]", R"({"a":1})", R"({"a":1,"u":2})", R"({"u":2})"},
      {"applied object, current array", R"({"a":1})", R"({"a":2})", "[2]", "[2]"},
  };
  for (const RevertCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(revert(v(c.original), v(c.applied), v(c.current))), show(v(c.expected)));
  }
}

// Like RevertCase, with extra for model ids known from outside the three versions, as a journal
// would supply them.
struct ModelCase {
  const char* name;
  const char* original;
  const char* applied;
  const char* current;
  std::vector<std::string> extra;
  const char* expected;
};

// A plain revert would keep "vantrel/b" over an applied "vantrel/a", since it looks like a user
// edit. Here a model key that holds a gateway model gets its original back, or is removed if it
// had none.
TEST(RevertModelConfiguration, Table) {
  // A value counts as the gateway's through its "vantrel/" prefix, the provider name "vantrel",
  // the applied version's catalog, the extra ids, or being a string the applied version wrote at
  // another model key. In the catalog row the user moved from "a" to "b"; "b" is a slug in the
  // applied models, so "o" returns. "my-model" matches none of these and stays. Keys beside the
  // model, such as "x" in the added profile or the empty fallbacks, must survive.
  const ModelCase cases[] = {
      {"user switched between gateway models: original back",
       R"({"model":"gpt-5","x":1})",
       R"({"model":"vantrel/a","x":1})",
       R"({"model":"vantrel/b","x":1})",
       {},
       R"({"model":"gpt-5","x":1})"},
      {"user switched between gateway models: removed without original",
       R"({"x":1})",
       R"({"model":"vantrel/a","x":1})",
       R"({"model":"vantrel/b","x":1})",
       {},
       R"({"x":1})"},
      {"user's own model id stays",
       R"({"model":"gpt-5"})",
       R"({"model":"vantrel/a"})",
       R"({"model":"my-model"})",
       {},
       R"({"model":"my-model"})"},
      {"user's own provider stays",
       R"({"model_provider":"openai"})",
       R"({"model_provider":"vantrel"})",
       R"({"model_provider":"mine"})",
       {},
       R"({"model_provider":"mine"})"},
      {"a profile added by the user on the gateway loses its model keys",
       R"({"profiles":{}})",
       R"({"model":"vantrel/a","profiles":{}})",
       R"({"model":"vantrel/a","profiles":{"p":{"model_provider":"vantrel","model":"vantrel/b","x":1}}})",
       {},
       R"({"profiles":{"p":{"x":1}}})"},
      {"catalog id of the applied version",
       R"({"model":"o"})",
       R"({"model":"a","models":[{"slug":"a"},{"slug":"b"}]})",
       R"({"model":"b","models":[{"slug":"a"},{"slug":"b"}]})",
       {},
       R"({"model":"o"})"},
      {"extra id from the journal",
       R"({"small_model":"s"})",
       R"({"small_model":"x"})",
       R"({"small_model":"journal-id"})",
       {"journal-id"},
       R"({"small_model":"s"})"},
      {"a string we wrote at another model key",
       R"({})",
       R"({"default_model":"gw-1"})",
       R"({"default_model":"gw-1","model":"gw-1"})",
       {},
       R"({})"},
      {"model roles of the current version",
       R"({"modelRoles":{"fast":"local"}})",
       R"({"modelRoles":{"fast":"vantrel/x"}})",
       R"({"modelRoles":{"fast":"vantrel/y","slow":"vantrel/z"}})",
       {},
       R"({"modelRoles":{"fast":"local"}})"},
      {"nested env key",
       R"({"env":{"ANTHROPIC_MODEL":"opus"}})",
       R"({"env":{"ANTHROPIC_MODEL":"vantrel/a"}})",
       R"({"env":{"ANTHROPIC_MODEL":"vantrel/b","K":"v"}})",
       {},
       R"({"env":{"ANTHROPIC_MODEL":"opus","K":"v"}})"},
      {"current absent", R"({"model":"o"})", R"({"model":"vantrel/a"})", nullptr, {}, nullptr},
      {"reset inside an object the revert kept",
       R"({"agents":{"defaults":{"model":{"primary":"p"}}}})",
       R"({"agents":{"defaults":{"model":{"primary":"vantrel/a"}}}})",
       R"({"agents":{"defaults":{"model":{"primary":"vantrel/b","fallbacks":[]}}}})",
       {},
       R"({"agents":{"defaults":{"model":{"primary":"p","fallbacks":[]}}}})"},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The applied version is dereferenced, so each row must give it as text; a null there would be
    // undefined behaviour. Original and current may be absent.
    EXPECT_EQ(show(revert_model_configuration(v(c.original), *v(c.applied), v(c.current), c.extra)),
              show(v(c.expected)));
  }
}

TEST(CatalogIds, OrderAndRules) {
  // The input is deliberately out of order. The expected list takes the picker options first, then
  // providers, provider, models and model, and sorts object keys within each: "aa" precedes "zz"
  // although it is written later.
  auto value = v(R"({
    "models": {"zz": {"provider": "vantrel", "model": "m-zz"},
               "aa": {"api_key": "vantrel-local-codex"},
               "short": {"api_key": "vantrel-local"},
               "other": {"provider": "openai", "model": "x"}},
    "modelPicker": {"options": [{"id": "p1"}, {"slug": 5, "id": "skipped"}, {"model": "p2"}, "str"]},
    "providers": {"vantrel": {"models": {"k2": {}, "k1": {}}}},
    "provider": {"vantrel": {"models": [{"slug": "s1", "id": "i1"}]}},
    "model": {"m": {"provider": "vantrel"}}
  })");
  // An entry gives its slug, else its id, else its model. So "s1" hides "i1", while the slug 5 is
  // no string and makes the whole entry yield nothing. Under models, "zz" gives both its key and
  // its model; "short" is left out because its api_key lacks the ending that "aa" has, and "other"
  // because of its provider.
  EXPECT_EQ(catalog_ids(*value),
            (std::vector<std::string>{"p1", "p2", "k1", "k2", "s1", "aa", "zz", "m-zz", "m"}));
  // "/models" as a list of entries; "/models/providers/vantrel/models" as an object.
  EXPECT_EQ(catalog_ids(*v(R"({"models":[{"slug":"a"},{"id":"b"}]})")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(catalog_ids(*v(R"({"models":{"providers":{"vantrel":{"models":{"q":1}}}}})")),
            (std::vector<std::string>{"q"}));
  // Entries of a models object count only when they are tied to the gateway; these carry neither
  // its provider nor its key.
  EXPECT_TRUE(catalog_ids(*v(R"({"models":{"a":{},"b":1}})")).empty());
  EXPECT_TRUE(catalog_ids(*v("[1,2]")).empty());
}

TEST(ReferencesPort, Table) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"u":"http://127.0.0.1:9527/v1"})", true},
      {R"({"u":"http://localhost:9527/v1"})", true},
      {R"({"u":"http://[::1]:9527"})", true},
      {R"({"u":"\"http://127.0.0.1:9527/v1\""})", true},
      {R"({"u":"first line\r\nhttp://127.0.0.1:9527/v1\r\n"})", true},
      {R"({"u":"http://127.1:9527"})", true},
      {R"({"u":"http://0x7f.0.0.1:9527"})", true},
      {R"({"deep":[{"x":[null,"https://LOCALHOST:9527"]}]})", true},
      {R"("http://127.0.0.1:9527")", true},
      {R"({"u":"http://127.0.0.2:9527/v1"})", false},
      {R"({"u":"http://127.0.0.1:9526/v1"})", false},
      {R"({"u":"127.0.0.1:9527/v1"})", false},
      {R"({"u":"http://127.0.0.1.evil.example:9527/"})", false},
      {R"({"u":"http://127.0.0.1/v1"})", false},
      {R"({"u":"x http://127.0.0.1:9527/v1"})", false},
      {R"({"http://127.0.0.1:9527":1})", false},
      {R"({"n":9527,"b":true,"z":null})", false},
  };
  for (const auto& [text, hit] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(references_port(*v(text), 9527), hit);
  }
  // The default port of the scheme is no explicit port.
  EXPECT_FALSE(references_port(*v(R"("http://127.0.0.1:80/")"), 80));
  // The default for https is 443, so 80 stays an explicit port here and matches.
  EXPECT_TRUE(references_port(*v(R"("https://127.0.0.1:80/")"), 80));
}

TEST(HasEndpoint, Table) {
  // The key decides, in any letter case and at any depth, and its string must not be empty, even
  // inside quotes. Everything below an MCP server key is passed over, in both spellings, because
  // those URLs are not model endpoints. A URL under "host" or directly in an array does not count.
  const std::pair<const char*, bool> cases[] = {
      {R"({"baseURL":"http://x"})", true},
      {R"({"nested":{"API_ENDPOINT":"e"}})", true},
      {R"({"list":[{},{"url":"\"x\""}]})", true},
      {R"({"mcpServers":{"s":{"url":"http://x"}}})", false},
      {R"({"MCP_SERVERS":{"s":{"url":"http://x"}}})", false},
      {R"({"url":"\"\""})", false},
      {R"({"url":""})", false},
      {R"({"url":{"inner":{"endpointUrl":"x"}}})", true},
      {R"({"host":"http://x"})", false},
      {R"(["http://x"])", false},
  };
  for (const auto& [text, hit] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(repair_orphan_models::has_endpoint(*v(text)), hit);
  }
}

}  // namespace
}  // namespace vantrel::ownership
