// The agent list: the built-in rows, what decides each field, custom
// agents, and the connection state and binding against the configuration.

#include "agents/detect.hpp"

#include <gtest/gtest.h>

#include "agents/agent_env.hpp"
#include "config/app_config.hpp"
#include "custom_agents/custom_agents.hpp"

namespace vantrel::agents {
namespace {

using test::AgentHome;
using vantrel::testing::write_file;

// Returns the first row with this id as a reference into `rows`, so the vector must outlive it;
// that is why tests keep the result of `detect` in a variable. A missing id records a failure but
// does not stop the test, and the static empty row gives the caller something valid to read.
const AgentStatus& row(const std::vector<AgentStatus>& rows, std::string_view id) {
  for (const AgentStatus& r : rows) {
    if (r.id == id) return r;
  }
  static AgentStatus none;
  ADD_FAILURE() << "no row " << id;
  return none;
}

// The home is empty and the search path holds no agent, so every row must be there although
// nothing is installed. Cursor is the one built-in agent that cannot be connected.
TEST(Detect, TenBuiltInRowsInOrder) {
  AgentHome home;
  auto rows = detect({});
  std::vector<std::string> ids, names, commands, details;
  for (const AgentStatus& r : rows) {
    ids.push_back(r.id);
    names.push_back(r.name);
    commands.push_back(r.command);
    details.push_back(r.detail);
    EXPECT_FALSE(r.installed) << r.id;
    EXPECT_FALSE(r.custom) << r.id;
    EXPECT_EQ(r.can_connect, r.id != "cursor") << r.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude", "gemini", "grok", "openclaw",
                                           "hermes", "opencode", "cursor", "kimi", "omp"}));
  EXPECT_EQ(names,
            (std::vector<std::string>{"Codex", "Claude Code", "Gemini", "Grok Build", "OpenClaw",
                                      "Hermes", "OpenCode", "Cursor", "Kimi", "OMP"}));
  // Row 7 is cursor, whose command differs from its id.
  EXPECT_EQ(commands[7], "cursor-agent");
  EXPECT_EQ(details[0], "OpenAI Responses API");
  EXPECT_EQ(details[1], "Anthropic Messages API");
  EXPECT_EQ(details[2], "gemini");
  // The text is checked by its length. The sentence with which `inject_agent` refuses cursor in
  // the connect tests has 70 characters too.
  EXPECT_EQ(details[7].size(), 70u);
  EXPECT_EQ(row(rows, "cursor").connection_note, details[7]);
  EXPECT_EQ(row(rows, "gemini").connection_note, std::nullopt);
  EXPECT_EQ(row(rows, "codex").config_path, "~/.codex/config.toml");
  // An agent with two files shows both in one string, separated by a comma and a space.
  EXPECT_EQ(row(rows, "gemini").config_path, "~/.gemini/settings.json, ~/.gemini/.env");
}

// Shows the two ways to count as installed. Codex has only its configuration file, so it is
// installed without an executable path; claude and grok have only an executable; gemini has only a
// settings file, which is not enough.
TEST(Detect, InstalledExecutableAndFileRules) {
  AgentHome home;
  write_file(home / ".codex/config.toml", "# mine\nmodel = \"gpt-x\"\n");
  write_file(home / ".gemini/settings.json", "{}");  // an adapter's file alone does not count
  // The fake programs go into the search directory shared by the whole test process. `AgentHome`
  // removes them when it is destroyed, or later tests would see claude and grok as installed.
  auto claude = home.install("claude");
  auto grok = home.install("grok");

  auto rows = detect({});
  const AgentStatus& codex = row(rows, "codex");
  EXPECT_TRUE(codex.installed);
  EXPECT_EQ(codex.executable_path, std::nullopt);
  EXPECT_EQ(codex.route_id, "gpt-x");
  EXPECT_TRUE(row(rows, "claude").installed);
  EXPECT_EQ(row(rows, "claude").executable_path, claude.string());
  EXPECT_FALSE(row(rows, "gemini").installed);
  EXPECT_TRUE(row(rows, "grok").installed);
  EXPECT_EQ(row(rows, "grok").executable_path, grok.string());

  // Every key, in order, absent values as null.
  EXPECT_EQ(
      to_json(row(rows, "claude")),
      "{\"args\":[],\"injection\":null,\"icon\":null,\"id\":\"claude\",\"name\":\"Claude Code\","
      "\"installed\":true,\"connected\":false,\"config_path\":\"~/.claude/settings.json\","
      "\"detail\":\"Anthropic Messages "
      "API\",\"route_id\":null,\"command\":\"claude\",\"executable_path\":\"" +
          claude.string() + "\",\"custom\":false,\"can_connect\":true,\"connection_note\":null}");
}

TEST(Detect, ModelReadFromTheBuiltInFiles) {
  // The text of both files, and the route id expected for each agent; no value means that the row
  // shows none.
  struct Case {
    std::string codex_toml;
    std::string claude_json;
    std::optional<std::string> codex;
    std::optional<std::string> claude;
  };
  // In the first case only the top-level `model` of the TOML counts, and the env variable wins
  // over the member `model`. A value of another type and a file that does not parse both give no
  // route id, and the rows are still returned.
  for (const Case& c : std::initializer_list<Case>{
           {"model = \"m1\"\n[x]\nmodel = \"inner\"\n",
            R"({"env":{"ANTHROPIC_MODEL":"m2"},"model":"x"})", "m1", "m2"},
           {"model = 5\n", R"({"env":{"ANTHROPIC_MODEL":5}})", std::nullopt, std::nullopt},
           {"model = \n", "{\"env\":{\"ANTHROPIC_MODEL\":\"m\"},}", std::nullopt,
            std::nullopt},  // unparsable
           {"[x]\nmodel = \"inner\"\n", R"({"ANTHROPIC_MODEL":"top"})", std::nullopt, std::nullopt},
           // Claude's file is strict JSON: a comment makes it unreadable.
           {"", "// c\n{\"env\":{\"ANTHROPIC_MODEL\":\"m\"}}", std::nullopt, std::nullopt},
       }) {
    AgentHome home;
    write_file(home / ".codex/config.toml", c.codex_toml);
    write_file(home / ".claude/settings.json", c.claude_json);
    auto rows = detect({});
    EXPECT_EQ(row(rows, "codex").route_id, c.codex) << c.codex_toml;
    EXPECT_EQ(row(rows, "claude").route_id, c.claude) << c.claude_json;
  }
}

TEST(Detect, CustomAgentsFollowInOrder) {
  AgentHome home;
  auto tool = home.install("my-tool");
  config::CustomAgent plain{.config_path = "~/.my-tool/config.json",
                            .args = {"--fast"},
                            .icon = "data:image/png;base64,AA==",
                            .id = "custom-1",
                            .name = "Mine",
                            .command = "my-tool"};
  // Has an injection but no `config_path` of its own, and a command that is not on the search
  // path.
  config::CustomAgent relative{
      .injection = config::Injection{.templ = "openai", .path = "rel/conf.json", .api = "x"},
      .id = "custom-2",
      .name = "Relative",
      .command = "missing-tool"};
  auto rows = detect({plain, relative});
  // Ten built-in rows come first, so the two custom agents are at indexes 10 and 11, in the order
  // they were passed.
  ASSERT_EQ(rows.size(), 12u);
  const AgentStatus& first = rows[10];
  EXPECT_EQ(first.id, "custom-1");
  EXPECT_TRUE(first.custom);
  EXPECT_TRUE(first.installed);
  EXPECT_EQ(first.executable_path, tool.string());
  EXPECT_EQ(first.config_path, "~/.my-tool/config.json");  // as stored, not shortened or expanded
  EXPECT_EQ(first.args, std::vector<std::string>{"--fast"});
  EXPECT_EQ(first.icon, plain.icon);
  // A custom agent has no description of its own, so its command is shown as the detail.
  EXPECT_EQ(first.detail, "my-tool");
  EXPECT_FALSE(first.can_connect);  // no injection
  const AgentStatus& second = rows[11];
  EXPECT_EQ(second.id, "custom-2");
  EXPECT_FALSE(second.installed);
  // With no stored `config_path`, the row shows the path of the injection, even though that path
  // is relative and cannot be used to connect.
  EXPECT_EQ(second.config_path, "rel/conf.json");
  EXPECT_FALSE(second.can_connect);  // a relative injection path does not resolve
  EXPECT_EQ(second.injection, relative.injection);
}

// The home is shortened by whole path components after the path is cleaned: `//a/./b` below the
// home becomes `~/a/b`. The home itself is shown with a slash. A byte that is not valid UTF-8
// becomes the replacement character, so the result can be shown as text.
TEST(Detect, DisplayHome) {
  AgentHome home;
  const std::string h = home.path().string();
  struct Case {
    std::string path;
    std::string shown;
  };
  for (const Case& c : std::initializer_list<Case>{
           {h, "~/"},
           {h + "/", "~/"},
           {h + "/.codex/config.toml", "~/.codex/config.toml"},
           {h + "//a/./b", "~/a/b"},
           {h + "-other/x", h + "-other/x"},  // a prefix of the text, not of the components
           {"/etc/x", "/etc/x"},
           {"rel/x", "rel/x"},
           {h + "/bad\xff", "~/bad\xEF\xBF\xBD"},
       }) {
    EXPECT_EQ(display_home(c.path), c.shown) << c.path;
  }
}

// No file exists in this home, so the paths are worked out and not searched for. `AgentHome`
// clears variables such as `GROK_HOME`, otherwise the developer's own settings would change the
// result. An unknown id gives an empty list, not an error.
TEST(Detect, ConfigurationPaths) {
  AgentHome home;
  EXPECT_EQ(configuration_paths("codex"),
            std::vector<std::filesystem::path>{home / ".codex/config.toml"});
  EXPECT_EQ(configuration_paths("claude"),
            std::vector<std::filesystem::path>{home / ".claude/settings.json"});
  EXPECT_EQ(configuration_paths("grok"),
            std::vector<std::filesystem::path>{home / ".grok/config.toml"});
  EXPECT_TRUE(configuration_paths("custom-1").empty());
}

// Each agent stands for one source of the route id. Claude's file names a public id found in its
// catalog, codex's file names one that is not there, grok has no file but a saved selection, and
// omp has neither.
TEST(DetectWithSelection, RouteIdMappedThroughTheCatalogOrTheSavedSelection) {
  AgentHome home;
  write_file(home / ".claude/settings.json", R"({"env":{"ANTHROPIC_MODEL":"vantrel/fast"}})");
  write_file(home / ".codex/config.toml", "model = \"not-in-catalog\"\n");
  config::AppConfig config = config::AppConfig::make_default();
  // Two entries share the id `vantrel/fast`. The first one decides, so claude's row gets
  // `fast-route` and not `second`.
  config.agent_catalogs["claude"] = {
      {.binding = "model/m0", .id = "other", .name = "Other"},
      {.binding = "fast-route", .id = "vantrel/fast", .name = "Fast"},
      {.binding = "second", .id = "vantrel/fast", .name = "Again"}};
  config.agent_catalogs["codex"] = {{.binding = "r", .id = "vantrel/fast", .name = "Fast"}};
  config.agent_selections["codex"] = "ignored-while-the-file-names-one";
  config.agent_selections["grok"] = "model/m7";

  auto raw = detect({});
  EXPECT_EQ(row(raw, "claude").route_id, "vantrel/fast");
  auto rows = detected_agents_with_selection(config);
  EXPECT_EQ(row(rows, "claude").route_id, "fast-route");
  // The model in the file is kept as it is when the catalog does not know it. The saved selection
  // is only used when the file names no model, as for grok.
  EXPECT_EQ(row(rows, "codex").route_id, "not-in-catalog");
  EXPECT_EQ(row(rows, "grok").route_id, "model/m7");
  EXPECT_EQ(row(rows, "omp").route_id, std::nullopt);
  for (const AgentStatus& r : rows) EXPECT_FALSE(r.connected) << r.id;
}

TEST(DetectWithSelection, CustomInjectionThatDoesNotResolveIsNotConnected) {
  AgentHome home;
  config::AppConfig config = config::AppConfig::make_default();
  config.custom_agents.push_back(
      {.injection =
           config::Injection{.templ = "openai", .path = "relative.json", .api = "chat_completions"},
       .id = "custom-r",
       .name = "R",
       .command = "r"});
  // A path that cannot be resolved must not make the whole detection fail: the ten built-in rows
  // and this one are returned, and the row still shows the path as stored.
  auto rows = detected_agents_with_selection(config);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_FALSE(rows.back().connected);
  EXPECT_FALSE(rows.back().can_connect);
  EXPECT_EQ(rows.back().config_path, "relative.json");
}

TEST(DetectWithSelection, CustomInjectionConnectedOnlyForItsOwnPort) {
  AgentHome home;
  const config::Injection injection{
      .templ = "opencode", .path = "~/.kilo/config.json", .api = "chat_completions"};
  config::AppConfig config = config::AppConfig::make_default();
  config.custom_agents.push_back(
      {.injection = injection, .id = "custom-k", .name = "K", .command = "kilo"});
  // Connects on 9527 while `config` keeps its default port, so the first check below holds only as
  // long as that default is 9527.
  ASSERT_TRUE(custom_agents::connect(injection, home.path(), 9527, "vantrel/r", "custom-k"));

  auto rows = detected_agents_with_selection(config);
  EXPECT_TRUE(rows.back().can_connect);
  EXPECT_TRUE(rows.back().connected);
  EXPECT_EQ(rows.back().config_path, "~/.kilo/config.json");
  // Only the configured port changes, not the file. The row must then read as not connected,
  // because the file points at another gateway's port.
  config.port = 9526;
  EXPECT_FALSE(detected_agents_with_selection(config).back().connected);
}

}  // namespace
}  // namespace vantrel::agents
