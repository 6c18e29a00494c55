/*
 * Fixes how YAML text becomes JSON values and how values are written as YAML. Reader tests compare
 * through json::write, while writer tests compare exact text and often parse it again. Strings
 * that some YAML version would read as another type are also loaded with yaml-cpp itself, because
 * files are not only read by this code's parser. serialize additionally takes the previous text of
 * a file, whose spelling it keeps for values that did not change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "common/json.hpp"
#include "ownership/codec.hpp"
#include "ownership/yaml_codec.hpp"

namespace vantrel::ownership {
namespace {

namespace bj = boost::json;

// Literals passed here must be valid JSON, as a failed parse is not caught.
bj::value json_of(std::string_view text) {
  return *json::parse(text);
}

TEST(Yaml, PlainScalarsResolveByTheCoreSchemaAndQuotedOnesAreStrings) {
  // Plain 010 is decimal 10, 0o17 is 15 and 0x1F is 31, while yes, on, 1_000, 0b11, 12:30 and the
  // date stay text. Quotes or !!str make a string of what would be a number or boolean.
  // 9223372036854775808 is one above the largest signed 64-bit integer and must still come back as
  // an integer, not a rounded double.
  const std::string text =
      "a: null\nb: ~\nc:\nd: true\ne: False\nf: yes\ng: 010\nh: 0o17\ni: 0x1F\nj: 1e3\nk: .5\n"
      "l: -1\nm: .inf\nn: '010'\no: \"true\"\np: !!str 12\nq: |\n  x\n  y\nr: 1.5\ns: +12\n"
      "t: 1_000\nu: 0b11\nv: 12:30\nw: 2001-12-14\nx: on\ny: 9223372036854775808\nz: .NaN\n"
      "nested: {k: [1, '2', ~]}\n";
  auto value = parse_yaml(text);
  ASSERT_TRUE(value) << value.error().message();
  // The expected text goes through json_of and json::write too, so key order and number format are
  // the same on both sides.
  EXPECT_EQ(
      json::write(*value),
      json::write(json_of(R"({"a":null,"b":null,"c":null,"d":true,"e":false,"f":"yes","g":10,"h":15,
              "i":31,"j":1000.0,"k":0.5,"l":-1,"m":null,"n":"010","o":"true","p":"12","q":"x\ny\n","r":1.5,
              "s":12,"t":"1_000","u":"0b11","v":"12:30","w":"2001-12-14","x":"on","y":9223372036854775808,
              "z":null,"nested":{"k":[1,"2",null]}})")));
}

TEST(Yaml, EveryEscapeReadsAsUtf8) {
  // The raw literal passes the backslashes on to the YAML parser. \N, \_, \L and \P stand for
  // U+0085, U+00A0, U+2028 and U+2029. Single quotes know no such escapes, so the last item stays
  // a backslash and an N, which JSON shows as two backslashes and an N.
  auto value = parse_yaml(R"(["\N\_\L\P", "\x41\u00e9\U0001F600\t\e\0", "é\N", '\N'])");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(json::write(*value),
            "[\"\u0085\u00a0\u2028\u2029\",\"A\u00e9\U0001F600\\t\\u001b\\u0000\",\"\u00e9\u0085\","
            "\"\\\\N\"]");
}

TEST(Yaml, KeysAreTextAndTheLastRepeatWins) {
  // Number, boolean and null keys turn into text, with ~ becoming "null". Quoted 'x' and plain x
  // are the same key, so e replaces d.
  auto value = parse_yaml("1: a\ntrue: b\n~: c\n'x': d\nx: e\n");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(json::write(*value), R"({"1":"a","null":"c","true":"b","x":"e"})");
}

TEST(Yaml, AliasesExpandWithinABudget) {
  // An alias may also stand as a key: *k is the text key, which gives the last entry key: v. The
  // space before its colon is needed because a colon can be part of an alias name.
  auto value = parse_yaml("base: &b {x: 1, y: [a]}\ncopy: *b\nk: &k key\n*k : v\n");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(json::write(*value),
            R"({"base":{"x":1,"y":["a"]},"copy":{"x":1,"y":["a"]},"k":"key","key":"v"})");

  // "Billion laughs": nine levels of ten aliases each would be 10^9 values.
  std::string bomb = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each round adds one line of ten aliases to the line before it. The text grows by a line while
  // its expanded size grows tenfold, so a limit on text length alone would not stop it.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  auto exploded = parse_yaml(bomb);
  ASSERT_FALSE(exploded);
  EXPECT_NE(exploded.error().message().find("aliases expand the document beyond the size allowed"),
            std::string::npos)
      << exploded.error().message();
}

TEST(Yaml, Rejects) {
  struct Case {
    std::string text;
    const char* part;  // expected in the message
  };
  // Lines and columns in the messages count from one: in "a: \xff" the bad byte is the fourth,
  // hence column 4. The part is searched for anywhere in the message, so wording around it may
  // change.
  const Case cases[] = {
      {"a: [1, 2\nb: 3\n", "invalid YAML at line"},
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"? [a, b]\n: 1\n", "a mapping key must be a scalar"},
      {"a: *missing\n", "invalid YAML at line 1"},
      {"&a [1, *a]\n", "a node cannot contain itself"},
      {"a: \xff\n", "line 1, column 4: text that is not valid UTF-8"},
      {std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'),
       "nesting deeper than"},
      {"a: &x [[[[1]]]]\n" + std::string(json::kMaxDepth - 3, '[') + "*x" +
           std::string(json::kMaxDepth - 3, ']'),
       "nesting deeper than"},
  };
  for (const auto& c : cases) {
    auto value = parse_yaml(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_NE(value.error().message().find(c.part), std::string::npos) << value.error().message();
  }
  // Exactly kMaxDepth levels are still accepted; the case above with kMaxDepth + 1 is refused.
  EXPECT_TRUE(parse_yaml(std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']')));
  // No document at all reads as null.
  EXPECT_TRUE(parse_yaml("# only a comment\n")->is_null());
}

TEST(Yaml, WriterLayout) {
  // Keys are written sorted although b comes first here. Empty containers stay inline as {} and
  // [], and a mapping or list inside a list starts on the line of its dash. 1e16 becomes 1.0e+16
  // because YAML 1.1 recognises a float by its dot and signed exponent. The value of u fits only
  // an unsigned 64-bit integer.
  bj::value value = json_of(
      R"({"b": [1, {"x": "val", "a": []}, [2, 3], {}], "a": {"k": null, "e": {}, "f": 1e16, "g": -0.5},
          "s": "yes", "t": true, "u": 18446744073709551615})");
  EXPECT_EQ(*write_yaml(value),
            "a:\n"
            "  e: {}\n"
            "  f: 1.0e+16\n"
            "  g: -0.5\n"
            "  k: null\n"
            "b:\n"
            "  - 1\n"
            "  - a: []\n"
            "    x: val\n"
            "  - - 2\n"
            "    - 3\n"
            "  - {}\n"
            "s: \"yes\"\n"
            "t: true\n"
            "u: 18446744073709551615\n");
  EXPECT_EQ(*write_yaml(bj::object()), "{}\n");
  // Without the quotes this string would read back as null.
  EXPECT_EQ(*write_yaml(bj::value("~")), "\"~\"\n");
  auto round = parse_yaml(*write_yaml(value));
  ASSERT_TRUE(round);
  EXPECT_EQ(json::write(*round), json::write(value));
}

// Strings a YAML 1.1 or 1.2 reader would take for something else must come
// back as the same strings, from our reader and from yaml-cpp's own.
TEST(Yaml, AmbiguousStringsRoundTripAsStrings) {
  struct Case {
    std::string text;
    bool quoted;  // must be quoted: some YAML reader takes it plain as another type or syntax
  };
  // The quoted group holds YAML 1.1 booleans, numbers and dates in either version's notation,
  // leading indicators, ": " and " #" within text, spaces at the ends, and control or line-break
  // characters. The unquoted group guards against needless quotes: a colon or # without a space
  // beside it is ordinary text, and Infinity and NaN lack the leading dot that would make them
  // floats.
  const Case cases[] = {
      {"yes", true},
      {"No", true},
      {"ON", true},
      {"off", true},
      {"y", true},
      {"N", true},
      {"true", true},
      {"False", true},
      {"null", true},
      {"NULL", true},
      {"~", true},
      {"", true},
      {"010", true},
      {"0o17", true},
      {"0x1F", true},
      {"1e3", true},
      {"1_000", true},
      {"12:30:00", true},
      {"2001-12-14", true},
      {".5", true},
      {"+1", true},
      {"-1", true},
      {".inf", true},
      {"-.inf", true},
      {".NaN", true},
      {"=", true},
      {"<<", true},
      {" lead", true},
      {"trail ", true},
      {"a: b", true},
      {"a #b", true},
      {"#c", true},
      {"- x", true},
      {"-", true},
      {"---", true},
      {"...", true},
      {"*a", true},
      {"&a", true},
      {"!t", true},
      {"|", true},
      {"> x", true},
      {"'q'", true},
      {"\"d\"", true},
      {"%p", true},
      {"@x", true},
      {"`b`", true},
      {"{x}", true},
      {"[y]", true},
      {"?", true},
      {"key:", true},
      {"line\nbreak", true},
      {"tab\there", true},
      {"\x01\x7f", true},
      {"\u0085nel", true},
      {"a\u2028b", true},
      {"\ufeffbom", true},
      {"back\\slash \"q\"", false},
      {"plain words", false},
      {"a:b", false},
      {"http://127.0.0.1:8080/v1", false},
      {"ünï", false},
      {"vantrel/gpt-5", false},
      {"a#b", false},
      {"Infinity", false},
      {"NaN", false},
  };
  for (const auto& c : cases) {
    bj::object object;
    object["k"] = c.text;
    // The string is tried as a key as well. Its value, key, is written plain, so it adds no second
    // match for the search below.
    if (!c.text.empty()) object[c.text] = "key";
    auto text = write_yaml(object);
    ASSERT_TRUE(text) << c.text;
    // The comparison works both ways: a missing quote fails the test, and so does one that is not
    // needed.
    EXPECT_EQ(text->find("k: \"") != std::string::npos, c.quoted) << *text;

    auto ours = parse_yaml(*text);
    ASSERT_TRUE(ours) << *text << ": " << ours.error().message();
    EXPECT_EQ(json::write(*ours), json::write(object)) << *text;

    YAML::Node theirs = YAML::Load(*text);
    EXPECT_EQ(theirs["k"].as<std::string>(), c.text) << *text;
    // as<std::string> returns the text of a plain 010 just as readily, so it does not show the
    // type. The tag does: yaml-cpp gives a quoted scalar "!" and a plain one "?".
    if (c.quoted) {
      EXPECT_EQ(theirs["k"].Tag(), "!") << *text;
    }
  }
}

// What a previous text spelled at the same place with the same value is
// spelled so again: a YAML 1.1 reader (to which plain "no" and "off" are
// false, 010 is 8 and a date a date) sees what it saw before. A changed
// value, and a plain scalar that ran over a blank line, are written as
// without a previous text.
TEST(Yaml, WriterKeepsTheSpellingOfUnchangedValues) {
  const std::string previous =
      "on: yes\nflags: {a: no, b: 'no', c: off}\nlist: [010, 1e3, 2024-03-15, \"x\", ~]\n"
      "name: old\nfolded: one\n  two\nparagraphs: one\n\n  two\n";
  bj::value value = *parse_yaml(previous);
  value.as_object()["name"] = "no";
  // a stays a plain no because it was plain before, while name, changed from old to no, gets the
  // quotes a new string needs. What is kept for b is being quoted, not the quote character, so
  // 'no' turns into "no". "x" keeps quotes it would not need, and ~ is written as null.
  EXPECT_EQ(*serialize("config.yaml", value, previous),
            "flags:\n  a: no\n  b: \"no\"\n  c: off\nfolded: one two\n"
            "list:\n  - 010\n  - 1e3\n  - 2024-03-15\n  - \"x\"\n  - null\n"
            "name: \"no\"\non: yes\nparagraphs: \"one\\ntwo\"\n");
  // The value at a place decides, not its text: 010 was 10 to us, so 8 is new.
  value.as_object()["list"].as_array()[0] = 8;
  EXPECT_THAT(*serialize("config.yaml", value, previous), ::testing::HasSubstr("  - 8\n"));
  // A previous text that does not read changes nothing.
  EXPECT_EQ(*serialize("config.yaml", value, "a: [\n"), *write_yaml(value));
}

TEST(Yaml, LongKeysAreWrittenExplicitly) {
  // YAML limits a key written as `key: value` to 1024 characters, so 1500 call for the explicit
  // form with a question mark. The second key also contains " #" and needs quotes on top.
  const std::string long_key(1500, 'k');
  bj::value value = {{long_key, 1},
                     {"list", bj::array{bj::object{{long_key + " #", bj::object{{"a", 1}}}}}}};
  auto text = write_yaml(value);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "? " + long_key + "\n: 1\nlist:\n  - ? \"" + long_key + " #\"\n    :\n      a: 1\n");
  auto back = parse_yaml(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::write(*back), json::write(value));
}

TEST(Yaml, NumbersAndNonFiniteFloatsRoundTrip) {
  // The values include a negative zero, whose sign must survive, the largest finite double and the
  // largest signed 64-bit integer.
  bj::value value = json_of(
      R"({"f": [1e16, 1.5e-7, 0.1, -0.0, 100.0, 1.7976931348623157e308], "i": [-3, 0, 9223372036854775807]})");
  auto round = parse_yaml(*write_yaml(value));
  ASSERT_TRUE(round);
  EXPECT_EQ(json::write(*round), json::write(value));
  // JSON has no NaN or infinity: written as YAML's, read back as null.
  bj::array special{std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(*write_yaml(special), "- .nan\n- .inf\n- -.inf\n");
}

TEST(Yaml, WriterRefusesTextThatIsNotUtf8) {
  bj::object object;
  // The byte 0xFF occurs nowhere in valid UTF-8. Unlike the TOML writer's message, this one does
  // not say where the string was.
  object["k"] = "\xff";
  auto text = write_yaml(object);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "cannot write YAML: a string is not valid UTF-8");
}

}  // namespace
}  // namespace vantrel::ownership
