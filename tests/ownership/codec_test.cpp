/*
 * Checks the codec that turns settings text into a JSON value and back, with the format picked
 * from the file name. Parsed values are compared as compact JSON and written ones as exact text,
 * so key order, spacing and the final line break all count. The write tests may pass the file's
 * former text as a third argument: env output takes its comments from there, while TOML output
 * drops them.
 */
#include "ownership/codec.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace vantrel::ownership {
namespace {

namespace bj = boost::json;

// Uses ADD_FAILURE because the fatal ASSERT macros need a function returning void. On bad text the
// caller gets a null value and the test carries on, already marked as failed.
bj::value json_of(std::string_view text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << text << ": " << v.error().message();
  return v ? *v : bj::value();
}

TEST(Codec, ParseChoosesTheFormatByNameAlone) {
  struct Case {
    const char* path;
    std::string text;
    const char* expected;  // compact JSON
  };
  // The text shows which reader ran: `{a: 1, // c` is not TOML, so `config.TOML` giving a value
  // means the JSON5 reader took it. Expected keys stand in byte order, not file order.
  const Case cases[] = {
      // Empty or white-space-only text is an empty object in every format.
      {"a/settings.json", "", "{}"},
      {"config.toml", " \n\t ", "{}"},
      {"x.yaml", "\u3000\r\n\u00a0", "{}"},
      {".env", "", "{}"},
      {"noext", "  ", "{}"},
      // Extensions compare case by case; a leading dot is no extension.
      {"x/config.TOML", "{a: 1, // c\n}", R"({"a":1})"},
      {"settings.YML", "{'a': 1,}", R"({"a":1})"},
      {"dir/.toml", "{a: 'x'}", R"({"a":"x"})"},
      {".env.local", "{a: 1}", R"({"a":1})"},
      {"a.jsonc", "/* c */ [1, 2,]", "[1,2]"},
      // The real formats.
      {"c.toml", "# top\na = 1 # c\n[t]\nb = \"x\"\n", R"({"a":1,"t":{"b":"x"}})"},
      {"c.yml", "a: yes\nb: '1'\nc: 1\n", R"({"a":"yes","b":"1","c":1})"},
      {"c.yaml", "- 1\n- x\n", R"([1,"x"])"},
      // Env files: export prefix, exact values, first "=" splits.
      {"prod.env", "export API_URL=abc\n", R"({"API_URL":"abc"})"},
      {".env", "KEY = value", R"({"KEY":" value"})"},
      {"/home/u/.env", "A=b=c\nQ=\"quoted\"\r\nH=x # y\nR=\r\r\nL=last\r",
       R"({"A":"b=c","H":"x # y","L":"last\r","Q":"\"quoted\"","R":"\r"})"},
      {".env", "# A=1\n  # B=2\nno equals\n=empty key\nexport =v\nexport  X=1\nA=1\nA=2\n",
       R"({"":"empty key"," X":"1","A":"2","export":"v"})"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.path, c.text);
    // Must be fatal, since the next line dereferences the result.
    ASSERT_TRUE(value) << c.path << ": " << value.error().message();
    EXPECT_EQ(json::write(*value), c.expected) << c.path;
  }
}

TEST(Codec, ReaderErrorsPassThroughWithoutContext) {
  auto json5 = parse("a.json", "{\n  a: 1,\n  b: ?\n}");
  ASSERT_FALSE(json5);
  EXPECT_EQ(json5.error().lines().size(), 1u);
  EXPECT_EQ(json5.error().message(), "invalid JSON5 at line 3, column 6: unexpected character");
  auto toml = parse("a.toml", "a = \n");
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().lines().size(), 1u);
  // Compares the prefix alone, so the wording after the line number may change freely.
  EXPECT_TRUE(toml.error().message().starts_with("invalid TOML at line 1"))
      << toml.error().message();
  auto yaml = parse("a.yaml", "a: [1, 2\nb: 3\n");
  ASSERT_FALSE(yaml);
  EXPECT_TRUE(yaml.error().message().starts_with("invalid YAML at line")) << yaml.error().message();
  // Env files never fail, whatever they hold.
  EXPECT_TRUE(parse(".env", "\xff\xfe=\x01\n{[}"));
}

TEST(Codec, EnvWriteKeepsCommentsAndLinesWithoutEquals) {
  // The lines for A and B are dropped from their places, the other three stay in order, and the
  // entries follow, sorted by key. C is a number, not a string, and comes out with an empty value.
  const std::string previous = "# comment\nB=2\n\nA=1\ntext without equals";
  bj::value value = json_of(R"({"A": "1", "B": "3", "C": 5})");
  auto text = serialize("prod.env", value, previous);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "# comment\n\ntext without equals\nA=1\nB=3\nC=\n");

  EXPECT_EQ(serialize(".env", bj::object(), ""), "\n");
  // An array has no entries to write, so X disappears and just the lines without an assignment
  // remain. Carriage returns at line ends go too, even the one on the unfinished last line.
  EXPECT_EQ(serialize(".env", bj::array{"x"}, "# keep\r\nX=1\r\n\r\n# last\r"),
            "# keep\n\n# last\n");
}

TEST(Codec, EnvRoundTripDropsExportAndKeepsValuesExact) {
  const std::string before = "export API_URL=abc\nKEY = value\nQ=\"a b\"\n";
  auto value = parse(".env", before);
  ASSERT_TRUE(value);
  EXPECT_EQ(serialize(".env", *value, before), "API_URL=abc\nKEY= value\nQ=\"a b\"\n");
}

TEST(Codec, SerializeWritesEachFormat) {
  bj::value value = json_of(R"({"b": 1, "a": {"x": [1, 2]}})");
  EXPECT_EQ(serialize("settings.json", value),
            "{\n  \"a\": {\n    \"x\": [\n      1,\n      2\n    ]\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(serialize("config.TOML", value), serialize("x.json", value));
  // `b` comes before `a` here, unlike in the JSON: a plain key written after the `[a]` header
  // would belong to that table.
  EXPECT_EQ(serialize("config.toml", value), "b = 1\n\n[a]\nx = [\n    1,\n    2,\n]\n");
  EXPECT_EQ(serialize("config.yml", value), "a:\n  x:\n    - 1\n    - 2\nb: 1\n");

  // The root of a TOML document is a table, so an array there has no written form and must give an
  // error.
  auto not_a_table = serialize("config.toml", bj::array{1});
  ASSERT_FALSE(not_a_table);
  EXPECT_EQ(not_a_table.error().message(), "cannot write TOML: the document must be a table");
}

TEST(Codec, TomlCommentsDoNotSurviveAReadAndWrite) {
  const std::string before = "# top comment\nmodel = \"m\" # trailing\n\n# section\n[a]\nk = 1\n";
  auto value = parse("config.toml", before);
  ASSERT_TRUE(value);
  EXPECT_EQ(serialize("config.toml", *value, before), "model = \"m\"\n\n[a]\nk = 1\n");
}

}  // namespace
}  // namespace vantrel::ownership
