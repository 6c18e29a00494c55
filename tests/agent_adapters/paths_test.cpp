/*
 * Checks which configuration files an agent name and a home lead to, and which model is read back
 * out of those files. Each test builds a TempHome, which also clears the override variables, so
 * the defaults hold until a test sets a variable itself. Within a test the steps build on each
 * other: files and variables left by one expectation are part of the setup of the next, so their
 * order matters.
 */
#include "agent_adapters/paths.hpp"

#include <gtest/gtest.h>

#include "agent_adapters/binding.hpp"
#include "home.hpp"

namespace vantrel::agent_adapters {
namespace {

namespace fs = std::filesystem;
using test::TempHome;
using test::write_file;

// Shortens paths under the home to relative ones so that expectations do not depend on the random
// directory name. Other paths, such as those from an override, are kept as they are.
std::vector<std::string> rel(const std::vector<fs::path>& files, const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& f : files)
    out.push_back(f.native().starts_with(home.native()) ? fs::relative(f, home).string()
                                                        : f.string());
  return out;
}

TEST(AdapterPaths, TableOfAgents) {
  TempHome home;
  const fs::path& h = home.path();
  using V = std::vector<std::string>;
  EXPECT_EQ(rel(paths("omp", h), h), (V{".omp/agent/models.yml", ".omp/agent/config.yml"}));
  EXPECT_EQ(rel(paths("gemini", h), h), (V{".gemini/settings.json", ".gemini/.env"}));
  EXPECT_EQ(rel(paths("grok", h), h), (V{".grok/config.toml"}));
  EXPECT_EQ(rel(paths("hermes", h), h), (V{".hermes/config.yaml"}));
  EXPECT_EQ(rel(paths("cursor", h), h), (V{".cursor/cli-config.json"}));
  EXPECT_EQ(rel(paths("openclaw", h), h), (V{".openclaw/openclaw.json"}));
  EXPECT_EQ(rel(paths("fastclaw", h), h), (V{".fastclaw/fastclaw.db"}));
  // Names are matched exactly, so "Grok" with a capital finds nothing, and an unknown name gives
  // an empty list instead of an error.
  for (const char* none : {"codex", "claude", "Grok", "", "custom-1"})
    EXPECT_TRUE(paths(none, h).empty()) << none;
  // Having a path is not the same as being supported: cursor has an entry in the table above and
  // is still refused here.
  EXPECT_FALSE(supported("cursor"));
  EXPECT_FALSE(supported("codex"));
  EXPECT_TRUE(supported("fastclaw"));
  EXPECT_TRUE(supported("omp"));
}

TEST(AdapterPaths, FileSystemDependentChoices) {
  TempHome home;
  const fs::path& h = home.path();
  using V = std::vector<std::string>;
  EXPECT_EQ(rel(paths("kimi", h), h), (V{".kimi-code/config.toml"}));
  // Existence alone decides, so an empty file is enough. With only .kimi present it is chosen;
  // once .kimi-code exists too, that one wins.
  write_file(h / ".kimi/config.toml", "");
  EXPECT_EQ(rel(paths("kimi", h), h), (V{".kimi/config.toml"}));
  write_file(h / ".kimi-code/config.toml", "");
  EXPECT_EQ(rel(paths("kimi", h), h), (V{".kimi-code/config.toml"}));

  EXPECT_EQ(rel(paths("opencode", h), h), (V{".config/opencode/opencode.json"}));
  write_file(h / ".config/opencode/opencode.json", "{}");
  EXPECT_EQ(rel(paths("opencode", h), h), (V{".config/opencode/opencode.json"}));
  // Both files exist from here on, and the .jsonc one is preferred.
  write_file(h / ".config/opencode/opencode.jsonc", "{}");
  EXPECT_EQ(rel(paths("opencode", h), h), (V{".config/opencode/opencode.jsonc"}));
  // A broken link counts as missing.
  fs::remove(h / ".config/opencode/opencode.jsonc");
  // The link's target is never created. The real file had to be removed first, since a link cannot
  // be made over an existing name.
  fs::create_symlink(h / "nowhere", h / ".config/opencode/opencode.jsonc");
  EXPECT_EQ(rel(paths("opencode", h), h), (V{".config/opencode/opencode.json"}));
}

TEST(AdapterPaths, OverridesOnlyForTheOwnHome) {
  TempHome home;
  const fs::path& h = home.path();
  const fs::path g = h / "elsewhere";
  setenv("GROK_HOME", g.c_str(), 1);
  EXPECT_EQ(paths("grok", h), std::vector<fs::path>{g / "config.toml"});
  // Trailing slashes do not make it a different home, so the override still applies.
  EXPECT_EQ(paths("grok", fs::path(h.string() + "//")), std::vector<fs::path>{g / "config.toml"});
  // For a home other than HOME the variable is ignored and the default location below that home is
  // used.
  EXPECT_EQ(paths("grok", h / "other"), std::vector<fs::path>{h / "other/.grok/config.toml"});
  // An empty GROK_HOME counts as unset.
  setenv("GROK_HOME", "", 1);
  EXPECT_EQ(paths("grok", h), std::vector<fs::path>{h / ".grok/config.toml"});

  // Unlike GROK_HOME, an empty OPENCODE_CONFIG is not ignored: it yields one empty path, which
  // connecting then refuses as invalid. A relative value is passed on without being resolved.
  setenv("OPENCODE_CONFIG", "", 1);
  EXPECT_EQ(paths("opencode", h), std::vector<fs::path>{fs::path()});
  setenv("OPENCODE_CONFIG", "rel/oc.json", 1);
  EXPECT_EQ(paths("opencode", h), std::vector<fs::path>{fs::path("rel/oc.json")});

  // With both set, the variable naming the file beats the one naming the directory; the directory
  // is used only after the first is unset.
  setenv("OPENCLAW_CONFIG_PATH", "/x/claw.json", 1);
  setenv("OPENCLAW_STATE_DIR", "/y", 1);
  EXPECT_EQ(paths("openclaw", h), std::vector<fs::path>{fs::path("/x/claw.json")});
  unsetenv("OPENCLAW_CONFIG_PATH");
  EXPECT_EQ(paths("openclaw", h), std::vector<fs::path>{fs::path("/y/openclaw.json")});

  setenv("XDG_CONFIG_HOME", (h / "xdg").c_str(), 1);
  // OPENCODE_CONFIG still holds the relative path from above and would hide the effect of
  // XDG_CONFIG_HOME.
  unsetenv("OPENCODE_CONFIG");
  EXPECT_EQ(paths("opencode", h), std::vector<fs::path>{h / "xdg/opencode/opencode.json"});
  // Raw bytes, not necessarily UTF-8.
  setenv("HERMES_HOME", (h.string() + "/\xff").c_str(), 1);
  EXPECT_EQ(paths("hermes", h),
            std::vector<fs::path>{fs::path(h.string() + "/\xff") / "config.yaml"});
}

// The result has two layers: the outer one says whether reading worked, the inner one whether the
// file exists. A missing file is a success without content, an empty file a success with "", and a
// directory a failure.
TEST(AdapterPaths, ReadOptional) {
  TempHome home;
  const fs::path& h = home.path();
  auto missing = read_optional(h / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  write_file(h / "empty", "");
  auto empty = read_optional(h / "empty");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  EXPECT_FALSE(read_optional(h));
}

TEST(AdapterBinding, ReadsWhatEachAgentSelects) {
  TempHome home;
  const fs::path& h = home.path();
  const fs::path oc = h / ".config/opencode/opencode.json";
  write_file(
      oc,
      R"({"model":"vantrel/X","provider":{"vantrel":{"options":{"baseURL":"http://127.0.0.1:9527/v1"}}}})");
  EXPECT_EQ(binding("opencode", h), "X");
  // The port is not compared, so port 1 is still accepted; the host is, and localhost in the next
  // case does not pass for 127.0.0.1.
  write_file(
      oc,
      R"({"model":"vantrel/X","provider":{"vantrel":{"options":{"baseURL":"http://127.0.0.1:1/v1"}}}})");
  EXPECT_EQ(binding("opencode", h), "X");
  write_file(
      oc,
      R"({"model":"vantrel/X","provider":{"vantrel":{"options":{"baseURL":"http://localhost:9527/v1"}}}})");
  EXPECT_EQ(binding("opencode", h), std::nullopt);
  // Valid JSON whose root is not an object, and then bytes that are not UTF-8, both read as no
  // binding.
  write_file(oc, "[1]");
  EXPECT_EQ(binding("opencode", h), std::nullopt);
  write_file(oc, "{\"model\":\"vantrel/\xff\"}");
  EXPECT_EQ(binding("opencode", h), std::nullopt);

  // Nothing follows the prefix in "vantrel/", which gives an empty model name, distinct from
  // nullopt.
  write_file(
      h / ".openclaw/openclaw.json",
      R"({"agents":{"defaults":{"model":{"primary":"vantrel/"}}},"models":{"providers":{"vantrel":{"baseUrl":"http://127.0.0.1:9527/v1"}}}})");
  EXPECT_EQ(binding("openclaw", h), "");

  const fs::path kimi = h / ".kimi-code/config.toml";
  // The default is followed through its table: default_model "v" leads to [models.v], whose model
  // "m1" is the answer. That table must name the vantrel provider, so changing it to "other" ends
  // the binding although the gateway address is still there.
  write_file(kimi,
             "default_model = \"v\"\n[providers.vantrel]\nbase_url = \"http://127.0.0.1:9527/v1\"\n"
             "[models.v]\nprovider = \"vantrel\"\nmodel = \"m1\"\n");
  EXPECT_EQ(binding("kimi", h), "m1");
  write_file(kimi,
             "default_model = \"v\"\n[providers.vantrel]\nbase_url = \"http://127.0.0.1:9527/v1\"\n"
             "[models.v]\nprovider = \"other\"\nmodel = \"m1\"\n");
  EXPECT_EQ(binding("kimi", h), std::nullopt);

  const fs::path grok = h / ".grok/config.toml";
  // Here the address sits in the selected model's own table, [model.g]; without it "m2" is not
  // reported.
  write_file(grok,
             "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"m2\"\nbase_url = "
             "\"http://127.0.0.1:9527/v1\"\n");
  EXPECT_EQ(binding("grok", h), "m2");
  write_file(grok, "[models]\ndefault = \"g\"\n[model.g]\nmodel = \"m2\"\n");
  EXPECT_EQ(binding("grok", h), std::nullopt);

  // The two files each hold half: models.yml the provider's address, config.yml the selected
  // model. One alone is not enough.
  write_file(h / ".omp/agent/models.yml",
             "providers:\n  vantrel:\n    baseUrl: http://127.0.0.1:9527/v1\n");
  EXPECT_EQ(binding("omp", h), std::nullopt);  // no config file
  write_file(h / ".omp/agent/config.yml", "modelRoles:\n  default: vantrel/m3\n");
  EXPECT_EQ(binding("omp", h), "m3");

  const fs::path settings = h / ".gemini/settings.json";
  const fs::path env = h / ".gemini/.env";
  write_file(settings,
             R"({"model":{"name":"gm"},"security":{"auth":{"selectedType":"gemini-api-key"}}})");
  EXPECT_EQ(binding("gemini", h), std::nullopt);  // no environment file
  // The carriage return before each line feed must not become part of the address, or the
  // comparison would fail.
  write_file(env, "A=1\r\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\r\n");
  EXPECT_EQ(binding("gemini", h), "gm");
  // The line is matched strictly: spaces around the equals sign, or quotes around the value in the
  // next case, mean no binding.
  write_file(env, "GOOGLE_GEMINI_BASE_URL = http://127.0.0.1:9527\n");
  EXPECT_EQ(binding("gemini", h), std::nullopt);
  write_file(env, "GOOGLE_GEMINI_BASE_URL=\"http://127.0.0.1:9527\"\n");
  EXPECT_EQ(binding("gemini", h), std::nullopt);
  // Puts the accepted form back, so that the selectedType changed next is the only reason for the
  // missing binding.
  write_file(env, "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\n");
  write_file(settings, R"({"model":{"name":"gm"},"security":{"auth":{"selectedType":"oauth"}}})");
  EXPECT_EQ(binding("gemini", h), std::nullopt);

  const fs::path hermes = h / ".hermes/config.yaml";
  // With vantrel as the provider, vantrel_default_binding takes precedence over the model's
  // default, giving "model/m" and not "pub". With another provider at the same address, the case
  // after it, the default "pub" is reported instead.
  write_file(hermes,
             "model:\n  provider: vantrel\n  base_url: http://127.0.0.1:9527/v1\n  default: pub\n"
             "providers:\n  vantrel:\n    vantrel_default_binding: model/m\n");
  EXPECT_EQ(binding("hermes", h), "model/m");
  write_file(hermes,
             "model:\n  provider: other\n  base_url: http://127.0.0.1:9527/v1\n  default: pub\n"
             "providers:\n  vantrel:\n    vantrel_default_binding: model/m\n");
  EXPECT_EQ(binding("hermes", h), "pub");

  for (const char* none : {"cursor", "codex", "claude"}) EXPECT_EQ(binding(none, h), std::nullopt);
}

}  // namespace
}  // namespace vantrel::agent_adapters
