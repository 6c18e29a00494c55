/*
 * Checks how a custom agent's config file is located, guessed, parsed, written to and put back.
 * resolve() turns an injection into a real path or an error, and infer() proposes an injection
 * from a command and an optional config path; resolved() and inferred() flatten their results into
 * strings so that tables can compare them. The Inject tests follow a file through connect() and
 * restore(), where an ownership journal remembers the original content and a registry for each
 * port lists the files connected. Each test that touches the disk works in its own TempHome, so no
 * state passes between tests.
 */
#include "custom_agents/custom_agents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent_adapters/home.hpp"
#include "common/record.hpp"
#include "ownership/journal.hpp"

namespace vantrel::custom_agents {
namespace {

namespace fs = std::filesystem;
using agent_adapters::test::read_file;
using agent_adapters::test::TempHome;
using agent_adapters::test::write_file;

// Success and failure share one string, so a table row can expect either; the "error: " prefix
// keeps a message from being mistaken for a path.
std::string resolved(const Injection& injection, const fs::path& home) {
  auto path = resolve(injection, home);
  return path ? path->string() : "error: " + path.error().message();
}

TEST(Resolve, PathTemplateAndApiChecksInOrder) {
  TempHome home;
  const std::string h = home.path().string();
  struct Case {
    Injection injection;
    std::string expected;
  };
  const std::string abs = "error: " + std::string(kUseAbsolutePath);
  const std::string ext = "error: " + std::string(kExtensionMismatch);
  const std::string api = "error: " + std::string(kUnsupportedApi);
  // Surrounding blanks are trimmed, extensions are matched case-sensitively, and a ".." component
  // is refused even under "~/". The row with an embedded NUL passes its length of 17, because a
  // plain C string would end at "/x/open" and never test the NUL.
  const Case cases[] = {
      {{"opencode", "  ~/.config/opencode/opencode.json \t", "chat_completions"},
       h + "/.config/opencode/opencode.json"},
      {{"hermes", "/etc/hermes/config.yml", "chat_completions"}, "/etc/hermes/config.yml"},
      {{"kimi", "/k/config.toml", "messages"}, "/k/config.toml"},
      {{"hermes", "/etc/hermes/config.yml", "messages"}, api},
      {{"opencode", "/x/opencode.json", "responses"}, api},
      {{"grok", "/g/config.json", "chat_completions"}, ext},
      {{"opencode", "/x/opencode.JSON", "chat_completions"}, ext},
      {{"cursor", "/x/cli.json", "chat_completions"}, ext},
      // The path is checked before the extension.
      {{"grok", "relative/config.json", "chat_completions"}, abs},
      {{"opencode", "~/a/../opencode.json", "chat_completions"}, abs},
      {{"opencode", "~", "chat_completions"}, abs},
      {{"opencode", "~user/opencode.json", "chat_completions"}, abs},
      {{"opencode", std::string("/x/open\0code.json", 17), "chat_completions"}, abs},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolved(c.injection, home.path()), c.expected) << c.injection.path;

  // Without a home directory "~/" cannot be expanded.
  EXPECT_EQ(resolved({"opencode", "~/.config/opencode/opencode.json", "chat_completions"}, {}),
            abs);
}

TEST(Resolve, ExistingFilesResolveThroughLinks) {
  TempHome home;
  write_file(home.path() / "real" / "opencode.json", "{}");
  // create_symlink does not create parent directories, so cfg must exist before the link is made.
  fs::create_directories(home.path() / "cfg");
  fs::create_symlink(home.path() / "real" / "opencode.json", home.path() / "cfg" / "opencode.json");
  // The expected value is canonical as well, because the temporary home may itself lie behind a
  // link.
  EXPECT_EQ(resolved({"opencode", "~/cfg/opencode.json", "messages"}, home.path()),
            fs::canonical(home.path() / "real" / "opencode.json").string());
}

TEST(Resolve, OurOwnFilesAreReserved) {
  TempHome home;
  const std::string reserved = "error: " + std::string(kReservedPath);
  // Two rules are covered: everything below the data directory is reserved, at any depth shown
  // here, and so are ownership and backup file names in other directories.
  for (const char* path : {"~/.vantrel/opencode.json", "~/x/opencode.json.vantrel-owner.json",
                           "~/x/opencode.vantrel-backup.json", "~/.vantrel/sub/config.toml"}) {
    // The template is picked to suit the extension, so that an extension mismatch cannot be the
    // reason for the refusal.
    const std::string templ = std::string_view(path).ends_with("toml") ? "grok" : "opencode";
    EXPECT_EQ(resolved({templ, path, "chat_completions"}, home.path()), reserved) << path;
  }
  // A link leading into the data directory is refused once resolved.
  write_file(home.path() / ".vantrel" / "agent.json", "{}");
  // The link's own name and place are acceptable; just its target is reserved, so checking the
  // path as typed would let it through.
  fs::create_symlink(home.path() / ".vantrel" / "agent.json", home.path() / "opencode.json");
  EXPECT_EQ(resolved({"opencode", "~/opencode.json", "chat_completions"}, home.path()), reserved);
  fs::create_directory_symlink(home.path() / ".vantrel", home.path() / "data");
  // new.json does not exist, so the refusal has to come from following the linked directory above
  // it.
  EXPECT_EQ(resolved({"opencode", "~/data/new.json", "chat_completions"}, home.path()), reserved);
}

// There are three outcomes: an error, a valid answer of no match, and a match given as template
// and path. The path keeps its "~/" unexpanded.
std::string inferred(std::string_view command, std::string_view cfg, const fs::path& home) {
  auto out = infer(command, cfg, home);
  if (!out) return "error: " + out.error().message();
  if (!*out) return "none";
  // EXPECT is required here, since a fatal ASSERT returns without a value and does not compile in
  // a function returning a string.
  EXPECT_EQ((*out)->api, "chat_completions");
  return (*out)->templ + " " + (*out)->path;
}

TEST(Infer, FromTheExecutableOrTheFileName) {
  TempHome home;
  const fs::path h = home.path();
  // The executable's base name is matched without regard to case, yet only a lower-case ".exe" is
  // stripped. An unrecognised command falls back to the config file's name. When the command is
  // recognised, a given path must still fit its template, so grok with a .json file is an error
  // and not "none".
  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"hermes.exe", ""}, "hermes ~/.hermes/config.yaml"},
      {{"hermes.EXE", ""}, "none"},
      {{"/opt/bin/Kimi", ""}, "kimi ~/.kimi/config.toml"},
      {{" grok ", ""}, "grok ~/.grok/config.toml"},
      {{"openclaw", ""}, "openclaw ~/.openclaw/openclaw.json"},
      {{"opencode", ""}, "opencode ~/.config/opencode/opencode.json"},
      {{"kilo", ""}, "kilo ~/.config/kilo/kilo.jsonc"},
      {{"my-agent", "~/tools/openclaw.json"}, "openclaw ~/tools/openclaw.json"},
      {{"my-agent", " ~/tools/kilo.jsonc "}, "kilo ~/tools/kilo.jsonc"},
      {{"my-agent", "~/tools/settings.json"}, "none"},
      {{"my-agent", ""}, "none"},
      {{"grok", "~/.grok/config.json"}, "error: " + std::string(kExtensionMismatch)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(inferred(input.first, input.second, h), expected)
        << input.first << " | " << input.second;
  }

  // kilo and opencode take the variant of the file that exists.
  write_file(h / ".config/opencode/opencode.jsonc", "{}");
  // With no file on disk opencode defaults to .json, so the .jsonc found here overrides the
  // default. Once both exist, .json wins. kilo defaults to .jsonc and switches when just kilo.json
  // is present.
  EXPECT_EQ(inferred("opencode", "", h), "opencode ~/.config/opencode/opencode.jsonc");
  write_file(h / ".config/opencode/opencode.json", "{}");
  EXPECT_EQ(inferred("opencode", "", h), "opencode ~/.config/opencode/opencode.json");
  write_file(h / ".config/kilo/kilo.json", "{}");
  EXPECT_EQ(inferred("kilo", "", h), "kilo ~/.config/kilo/kilo.json");
}

TEST(Records, ObjectAndArrayShapes) {
  // The array form is positional and needs all seven elements, with null standing for an absent
  // optional; the nested injection may be an array too.
  auto agent = json::from_text<CustomAgent>(
      R"([null,["kilo","~/.config/kilo/kilo.json","messages"],["-v"],null,"custom-1","Kilo","kilo"])");
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(agent->injection, (Injection{"kilo", "~/.config/kilo/kilo.json", "messages"}));
  EXPECT_EQ(agent->args, std::vector<std::string>{"-v"});

  // In the object form unknown keys are ignored, and missing args or optional fields become empty
  // instead of failing.
  auto minimal =
      json::from_text<CustomAgent>(R"({"id":"custom-2","name":"N","command":"c","extra":1})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->args.empty());
  EXPECT_FALSE(minimal->injection || minimal->icon || minimal->config_path);

  // Arrays must have the exact length, both outside and in the nested injection, and a repeated
  // key is an error and not a silent last-one-wins.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"id":"custom-2","name":"N"})", "missing field `command`"},
      {R"({"id":"custom-2","name":"N","command":"c","injection":{"template":"kimi","path":"/k.toml"}})",
       "missing field `api`"},
      {R"([null,null,[],null,"custom-1","N"])",
       "invalid length 6, expected struct CustomAgent with 7 elements"},
      {R"({"id":"a","name":"N","command":"c","injection":["kimi","/k.toml"]})",
       "invalid length 2, expected struct Injection with 3 elements"},
      {R"({"id":"a","id":"b","name":"N","command":"c"})", "duplicate field `id`"},
  };
  for (const auto& [text, message] : failures) {
    auto r = json::from_text<CustomAgent>(text);
    ASSERT_FALSE(r) << text;
    // Just the start of the message is compared, so text the parser appends after it does not
    // matter.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(message)) << text;
  }
}

TEST(Inject, ConnectWritesTheTemplateFormatRegistersOnceAndRestores) {
  TempHome home;
  const fs::path h = home.path();
  const Injection kilo{"kilo", "~/.config/kilo/kilo.json", "chat_completions"};
  const fs::path file = h / ".config/kilo/kilo.json";

  // A registry file that does not exist yet reads as an empty list, not as an error.
  ASSERT_TRUE(registered(h, 9527).value().empty());
  ASSERT_TRUE(connect(kilo, h, 9527, "vantrel/r1", "custom-k"));
  const auto written = boost::json::parse(read_file(file).value());
  // kilo files have opencode's format.
  EXPECT_EQ(written.at_pointer("/provider/vantrel/options/apiKey"), "vantrel-local-custom-k");
  EXPECT_EQ(written.at_pointer("/provider/vantrel/options/baseURL"), "http://127.0.0.1:9527/v1");
  // No original is recorded because the file did not exist before connect(); this is what tells
  // restore() to delete it and not to write content back.
  EXPECT_FALSE(ownership::read_journal(file).value()->original);

  // Connecting again from the same port is allowed and may change the model, but the path must not
  // be listed twice.
  ASSERT_TRUE(connect(kilo, h, 9527, "vantrel/r2", "custom-k"));
  EXPECT_EQ(registered(h, 9527).value(), std::vector<fs::path>{file});
  // The path is put between quotes unescaped, so this comparison holds as long as the temporary
  // path needs no JSON escaping.
  EXPECT_EQ(read_file(registry_path(h, 9527)).value(), "[\"" + file.string() + "\"]");

  // Another instance may not take the file over, nor list it.
  auto other = connect(kilo, h, 9526, "vantrel/r1", "custom-k");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Configuration is owned by another gateway instance");
  // The refused connect must leave no registry for port 9526, or that instance would list a file
  // it does not own.
  EXPECT_FALSE(fs::exists(registry_path(h, 9526)));

  ASSERT_TRUE(restore(kilo, h, 9527));
  // Deletion after two connects shows that the second one did not record our own first output as
  // the original.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(ownership::journal_path(file)));
  // restore() removes the file and its journal but leaves the registry entry, so a listed path may
  // no longer exist.
  EXPECT_EQ(registered(h, 9527).value().size(), 1u);
}

TEST(Inject, ExistingFileKeepsItsContentAsTheOriginal) {
  TempHome home;
  const fs::path file = home.path() / ".grok/config.toml";
  const std::string original = "# mine\n[ui]\ntheme = \"dark\"\n";
  write_file(file, original);
  const Injection grok{"grok", file.string(), "messages"};
  ASSERT_TRUE(connect(grok, home.path(), 9527, "vantrel/r1", "custom-g"));
  // The user's TOML comment survives, so the settings are merged into the existing text and the
  // file is not rebuilt from parsed values.
  EXPECT_THAT(read_file(file).value(), ::testing::HasSubstr("# mine"));
  EXPECT_THAT(read_file(file).value(), ::testing::HasSubstr("9527"));
  ASSERT_TRUE(restore(grok, home.path(), 9527));
  // The whole content is compared, so comments and line breaks must come back exactly as they
  // were.
  EXPECT_EQ(read_file(file).value(), original);
}

TEST(Inject, RegistryErrors) {
  TempHome home;
  // This is valid JSON of the wrong shape: the registry must be an array of paths, and an object
  // is reported as an error, not read as empty.
  write_file(registry_path(home.path(), 9527), R"({"paths":[]})");
  EXPECT_FALSE(registered(home.path(), 9527));
  // A registry we cannot read stops the connect before the file is written.
  const Injection kimi{"kimi", "~/.kimi/config.toml", "chat_completions"};
  EXPECT_FALSE(connect(kimi, home.path(), 9527, "m", "custom-k"));
  EXPECT_FALSE(fs::exists(home.path() / ".kimi/config.toml"));
}

}  // namespace
}  // namespace vantrel::custom_agents
