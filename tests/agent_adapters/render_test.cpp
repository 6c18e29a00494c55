/*
 * Checks the texts that render_for_agent and apply_catalog produce for each agent, and the merge
 * rules on their own, from small configurations written in the tests. The helpers fix the port at
 * 9527 and the model at m1, so the expected URLs and ids follow from those two values. The catalog
 * tests work in two stages: a first render writes the gateway's entries, then apply_catalog edits
 * those texts in place. Most JSON and YAML results are parsed before they are compared, so layout
 * and key order count only where raw text is matched.
 */
#include "agent_adapters/render.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "ownership/json5.hpp"
#include "ownership/yaml_codec.hpp"

namespace vantrel::agent_adapters {
namespace {

namespace bj = boost::json;

// A failed render is recorded with its whole error chain and gives an empty vector. ASSERT macros
// need a void function, so the stop has to happen in the caller, which is why some tests assert
// the size before they index.
std::vector<std::string> render(std::string_view agent, std::vector<std::string> texts,
                                std::string_view protocol = "chat_completions") {
  auto out = render_for_agent(agent, agent, texts, 9527, "m1", protocol);
  EXPECT_TRUE(out) << (out ? "" : out.error().chain());
  return out ? *out : std::vector<std::string>{};
}

// Success gives an empty string, so a case that expects a message fails with a readable mismatch
// when the render unexpectedly works.
std::string error(std::string_view agent, std::vector<std::string> texts,
                  std::string_view protocol = "chat_completions") {
  auto out = render_for_agent(agent, agent, texts, 9527, "m1", protocol);
  return out ? "" : out.error().message();
}

// The parse result is dereferenced unchecked, so the text must be valid. YAML comes back as a
// Boost.JSON value, which lets the tests write their YAML expectations as JSON5.
bj::value yaml(const std::string& text) {
  return *ownership::parse_yaml(text);
}
bj::value json5(const std::string& text) {
  return *ownership::parse_json5(text);
}

TEST(RenderGemini, BothFilesAbsent) {
  auto out = render("gemini", {"", ""});
  ASSERT_EQ(out.size(), 2u);
  // Raw text is compared here to pin the two-space indent and the missing final newline; the .env
  // text below does end with one.
  EXPECT_EQ(out[0],
            "{\n  \"model\": {\n    \"name\": \"m1\"\n  },\n  \"security\": {\n    \"auth\": {\n"
            "      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}");
  EXPECT_EQ(out[1],
            "GEMINI_API_KEY=vantrel-local-gemini\nGEMINI_MODEL=m1\nGOOGLE_GEMINI_BASE_URL=http://"
            "127.0.0.1:9527\n");
}

TEST(RenderGemini, ManagedLinesReplacedOthersKept) {
  // The export form, the spaces around the name and the bare name without an equals sign all count
  // as managed lines and go. The lower-case name and the commented-out line do not match and stay.
  // CRLF becomes LF, the unterminated last line gets its newline, and the managed lines are
  // appended at the end.
  const std::string env =
      "# keys\r\nexport GEMINI_MODEL=old\r\n  GEMINI_API_KEY = k "
      "\r\nGEMINI_MODEL\r\ngemini_model=lower\r\n"
      "#GEMINI_MODEL=x\r\n\r\nOTHER=1";
  auto out = render("gemini", {R"({"model":"plain","security":{"other":1}})", env});
  EXPECT_EQ(
      out[1],
      "# "
      "keys\ngemini_model=lower\n#GEMINI_MODEL=x\n\nOTHER=1\nGEMINI_API_KEY=vantrel-local-gemini\n"
      "GEMINI_MODEL=m1\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\n");
  // The string under model cannot hold a name, so an object replaces it, while security is already
  // an object and only gains auth.
  EXPECT_EQ(
      json5(out[0]),
      json5(
          R"({"model":{"name":"m1"},"security":{"other":1,"auth":{"selectedType":"gemini-api-key"}}})"));
  // Rendering again keeps one of each line.
  auto again = render_for_agent("gemini", "gemini", out, 9527, "m1", "responses");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1], out[1]);
  // The first text is not JSON, yet the error is about the protocol: for Gemini that check comes
  // before any parsing.
  EXPECT_EQ(error("gemini", {"not json", ""}, "messages"),
            "Gemini bridge requires a Chat Completions model");
}

TEST(RenderJson, OpenCodeWithCommentsAndTrailingCommas) {
  const std::string text =
      "// my settings\n{\n  model: 'other/x', /* old */\n  provider: {\n    other: {name: 'O',},\n"
      "    vantrel: {models: {old: {name: 'Old'}}},\n  },\n}\n";
  auto out = render("opencode", {text});
  // The model called old survives next to m1, because a render merges objects. Dropping stale
  // models is left to apply_catalog.
  EXPECT_EQ(json5(out[0]),
            json5(R"({"model":"vantrel/m1","provider":{"other":{"name":"O"},"vantrel":{
    "models":{"old":{"name":"Old"},"m1":{"name":"Vantrel"}},"name":"Vantrel","npm":"@ai-sdk/openai-compatible",
    "options":{"apiKey":"vantrel-local-opencode","baseURL":"http://127.0.0.1:9527/v1"}}}})"));
  // Comments and trailing commas are accepted on input but are not written back.
  EXPECT_EQ(out[0].find("my settings"), std::string::npos);
  EXPECT_EQ(out[0].find(",\n  }"), std::string::npos);
  auto anthropic = render("opencode", {""}, "messages");
  EXPECT_NE(anthropic[0].find("\"npm\": \"@ai-sdk/anthropic\""), std::string::npos);
}

TEST(RenderJson, OpenClawReplacesModelListAndKeepsOtherEntries) {
  // The two model collections behave differently: the one under agents is an object, so other/x
  // stays beside the new key, while the provider's is an array and is replaced whole, losing old
  // and older.
  const std::string text = R"({"agents":{"defaults":{"model":"plain","models":{"other/x":{"a":1}}}},
    "models":{"providers":{"other":{},"vantrel":{"models":[{"id":"old"},{"id":"older"}]}}}})";
  auto out = render("openclaw", {text});
  EXPECT_EQ(json5(out[0]), json5(R"({"agents":{"defaults":{"model":{"primary":"vantrel/m1"},
    "models":{"other/x":{"a":1},"vantrel/m1":{}}}},"models":{"providers":{"other":{},"vantrel":{
    "api":"openai-completions","apiKey":"vantrel-local-openclaw","baseUrl":"http://127.0.0.1:9527/v1",
    "models":[{"contextWindow":128000,"id":"m1","maxTokens":8192,"name":"Vantrel"}]}}}})"));
  EXPECT_NE(render("openclaw", {""}, "messages")[0].find("anthropic-messages"), std::string::npos);
}

TEST(RenderYaml, OmpAndHermes) {
  auto omp = render(
      "omp", {"# mine\nproviders:\n  other: {api: x}\n  vantrel:\n    models: [{id: a}, {id: b}]\n",
              "modelRoles:\n  slow: other/x\n"});
  ASSERT_EQ(omp.size(), 2u);
  EXPECT_EQ(yaml(omp[0]),
            json5(R"({"providers":{"other":{"api":"x"},"vantrel":{"api":"openai-completions",
    "apiKey":"vantrel-local-omp","baseUrl":"http://127.0.0.1:9527/v1","headers":{"x-vantrel-agent":"omp"},
    "models":[{"contextWindow":128000,"id":"m1","maxTokens":8192,"name":"Vantrel"}]}}})"));
  // The new default line goes before the user's slow line, and the user's role is kept.
  EXPECT_EQ(omp[1], "modelRoles:\n  default: vantrel/m1\n  slow: other/x\n");
  EXPECT_EQ(render("omp", {"", ""}, "messages").size(), 2u);

  // An empty model key reads as null and is filled in as a mapping. The gateway's own leftovers
  // (models, vantrel_default_binding and the two x-vantrel headers) are removed by the render,
  // while keep and x-other stay.
  auto hermes = render(
      "hermes", {"model:\nproviders:\n  vantrel:\n    keep: 1\n    models: {a: {}}\n"
                 "    vantrel_default_binding: r\n    extra_headers:\n      x-vantrel-binding: r\n"
                 "      x-vantrel-agent: hermes\n      x-other: y\n"});
  EXPECT_EQ(yaml(hermes[0]),
            json5(R"({"model":{"api_key":"vantrel-local-hermes","api_mode":"chat_completions",
    "base_url":"http://127.0.0.1:9527/v1","default":"m1","provider":"vantrel"},"providers":{"vantrel":{
    "api":"http://127.0.0.1:9527/v1","api_key":"vantrel-local-hermes","default_model":"m1","extra_headers":{"x-other":"y"},
    "keep":1,"name":"Vantrel Model Gateway","transport":"chat_completions"}}})"));
  // Unlike the null above, a scalar or a list under these keys is refused, so the user's value is
  // not overwritten.
  EXPECT_EQ(error("hermes", {"model: gpt\n"}), "Hermes model must be a mapping");
  EXPECT_EQ(error("hermes", {"providers: [1]\n"}), "Hermes providers must be a mapping");
  EXPECT_EQ(error("hermes", {""}, "messages"),
            "This Hermes adapter requires a Chat Completions model");
  // Broken YAML is reported even with the refused protocol, so Hermes parses first and checks the
  // protocol afterwards, the reverse of Gemini.
  EXPECT_EQ(error("hermes", {"a: [\n"}, "messages"), "Invalid YAML configuration");
}

TEST(RenderFrame, ReadersAndDispatch) {
  // A text that parses but has the wrong kind of root gets a different message from one that does
  // not parse at all.
  EXPECT_EQ(error("opencode", {"[1]"}), "Configuration must be an object");
  EXPECT_EQ(error("omp", {"- a\n", ""}), "Configuration must be an object");
  EXPECT_EQ(error("opencode", {"{"}), "Invalid JSON configuration");
  EXPECT_EQ(error("cursor", {"{}"}), "Unsupported agent");
  EXPECT_EQ(error("codex", {"nope"}), "Invalid JSON configuration");
  EXPECT_EQ(error("kimi", {"= broken"}), "Invalid TOML configuration");
  EXPECT_EQ(error("kimi", {"providers = \"x\"\n"}), "Invalid table: providers");
  // A file holding only whitespace is treated like an absent one, not as invalid JSON.
  EXPECT_EQ(render("opencode", {"  \n\t"}), render("opencode", {""}));
  EXPECT_EQ(render("grok", {""}, "responses"), render("grok", {""}, "chat_completions"));
}

TEST(RenderFrame, MergeRules) {
  // Objects merge key by key, but an array is replaced rather than extended: [1,2] merged with [9]
  // gives [9]. A scalar gives way to an object, and keys missing from the patch are left alone.
  bj::value target = json5(R"({"a":{"keep":1,"list":[1,2],"scalar":3},"b":2})");
  merge(target, json5(R"({"a":{"list":[9],"scalar":{"x":1}}})"));
  EXPECT_EQ(target, json5(R"({"a":{"keep":1,"list":[9],"scalar":{"x":1}},"b":2})"));
  // A target that is not an object at all is replaced by the patch.
  bj::value scalar = 5;
  merge(scalar, bj::object{{"k", 1}});
  EXPECT_EQ(scalar, json5(R"({"k":1})"));
}

// The selection is matched against the first field, while the second is the id written to the
// files and the third the display name. The first id already starts with vantrel/, so agents that
// put the provider in front end up with vantrel/vantrel/r1.
const std::vector<config::CatalogEntry> kCatalog = {{"r1", "vantrel/r1", "Route one"},
                                                    {"model/m", "p/up", "Model M"}};

// The vector is taken by value because apply_catalog changes it in place; the returned copy is the
// result of the second stage.
std::vector<std::string> catalog(std::string_view agent, std::vector<std::string> texts,
                                 std::string_view selected = "model/m") {
  auto done = apply_catalog(agent, texts, kCatalog, selected);
  EXPECT_TRUE(done) << (done ? "" : done.error().chain());
  return texts;
}

TEST(CatalogStep, JsonAndYamlAgents) {
  // The render leaves both stale and its own m1 in the map. The catalog step replaces the whole
  // map, so neither remains.
  auto oc = catalog("opencode",
                    render("opencode", {R"({"provider":{"vantrel":{"models":{"stale":{}}}}})"}));
  bj::value doc = json5(oc[0]);
  EXPECT_EQ(doc.at("model"), "vantrel/p/up");
  EXPECT_EQ(doc.at_pointer("/provider/vantrel/models"),
            json5(R"({"vantrel/r1":{"name":"Route one"},"p/up":{"name":"Model M"}})"));

  // This map is shared with other providers, so only keys starting with vantrel/ are cleared: gone
  // and the rendered m1 disappear, and x/y stays.
  auto claw =
      catalog("openclaw",
              render("openclaw",
                     {R"({"agents":{"defaults":{"models":{"vantrel/gone":{},"x/y":{"k":1}}}}})"}));
  doc = json5(claw[0]);
  EXPECT_EQ(doc.at_pointer("/agents/defaults/models"),
            json5(R"({"x/y":{"k":1},"vantrel/vantrel/r1":{},"vantrel/p/up":{}})"));
  EXPECT_EQ(doc.at_pointer("/agents/defaults/model/primary"), "vantrel/p/up");
  EXPECT_EQ(doc.at_pointer("/models/providers/vantrel/models").as_array().size(), 2u);

  auto omp = catalog("omp", render("omp", {"", "modelRoles:\n  slow: a/b\n"}), "r1");
  doc = yaml(omp[0]);
  EXPECT_EQ(
      doc.at_pointer("/providers/vantrel/models"),
      json5(R"([{"contextWindow":128000,"id":"vantrel/r1","maxTokens":8192,"name":"Route one"},
                      {"contextWindow":128000,"id":"p/up","maxTokens":8192,"name":"Model M"}])"));
  EXPECT_EQ(omp[1], "modelRoles:\n  default: vantrel/vantrel/r1\n  slow: a/b\n");

  auto hermes = catalog("hermes", render("hermes", {""}));
  doc = yaml(hermes[0]);
  EXPECT_EQ(doc.at_pointer("/model/default"), "p/up");
  // The binding keeps the selection as given, model/m, while the default model above holds the
  // public id p/up.
  EXPECT_EQ(doc.at_pointer("/providers/vantrel/vantrel_default_binding"), "model/m");
  EXPECT_EQ(doc.at_pointer("/providers/vantrel/extra_headers"),
            json5(R"({"x-vantrel-agent":"hermes"})"));
  EXPECT_EQ(doc.at_pointer("/providers/vantrel/models"),
            json5(R"({"vantrel/r1":{"name":"Route one"},"p/up":{"name":"Model M"}})"));
}

TEST(CatalogStep, Failures) {
  std::vector<std::string> texts = render("opencode", {""});
  // The copy shows that a refused call leaves the texts as they were, with no half-applied
  // catalog.
  const auto before = texts;
  auto missing = apply_catalog("opencode", texts, kCatalog, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Default model must be selected");
  EXPECT_EQ(texts, before);
  std::vector<std::string> gemini = render("gemini", {"", ""});
  auto refused = apply_catalog("gemini", gemini, kCatalog, "r1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Agent does not support a model catalog");
  // A key on a catalog path holding a non-object is replaced, never a crash.
  std::vector<std::string> odd = {R"({"provider":{"vantrel":[1]},"agents":"x"})"};
  ASSERT_TRUE(apply_catalog("opencode", odd, kCatalog, "r1"));
  std::vector<std::string> claw = {R"({"agents":{"defaults":{"models":[1]}},"models":7})"};
  ASSERT_TRUE(apply_catalog("openclaw", claw, kCatalog, "r1"));
  EXPECT_EQ(json5(claw[0]).at_pointer("/agents/defaults/models"),
            json5(R"({"vantrel/vantrel/r1":{},"vantrel/p/up":{}})"));
}

}  // namespace
}  // namespace vantrel::agent_adapters
