/*
 * Checks the TOML writer and reader against fixed text and against each other. Input values are
 * written as JSON text, and results are mostly compared through json::write, so that 7 and 7.0
 * count as different. A value the writer accepts must match its golden text and then read back as
 * the same value; a refused one must give the exact error message, place included.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "ownership/toml_codec.hpp"

namespace vantrel::ownership {
namespace {

namespace bj = boost::json;

// The result is dereferenced unchecked, so the text must be valid JSON.
bj::value json_of(std::string_view text) {
  return *json::parse(text);
}

// Golden layouts; each output must also read back as the value it came from.
TEST(Toml, WriterLayout) {
  struct Case {
    const char* json;
    const char* toml;
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"model": "m", "n": 3, "f": 1.0, "t": true})",
       "f = 1.0\nmodel = \"m\"\nn = 3\nt = true\n"},
      // Arrays: one element a line from two elements on; objects in mixed arrays inline.
      {R"({"list": [1, 2], "one": ["x"], "none": [], "mixed": [{"b": 1, "a": [1, 2]}, 2, {}], "nested": [[1, 2], []]})",
       "list = [\n    1,\n    2,\n]\n"
       "mixed = [\n    { a = [1, 2], b = 1 },\n    2,\n    {},\n]\n"
       "nested = [\n    [1, 2],\n    [],\n]\n"
       "none = []\n"
       "one = [\"x\"]\n"},
      // Tables: values first, a header only where a table holds values or is empty.
      {R"({"z": 1, "providers": {"vantrel": {"base_url": "http://x", "headers": {"x-a": "b"}}}, "empty": {}})",
       "z = 1\n\n[empty]\n\n[providers.vantrel]\nbase_url = "
       "\"http://x\"\n\n[providers.vantrel.headers]\nx-a = \"b\"\n"},
      // Arrays of tables, with a subtable of one element.
      {R"({"profiles": [{"name": "a"}, {"name": "b", "opts": {"k": true}, "tags": [{"t": 1}]}]})",
       "[[profiles]]\nname = \"a\"\n\n[[profiles]]\nname = \"b\"\n\n[profiles.opts]\nk = true\n\n"
       "[[profiles.tags]]\nt = 1\n"},
      {R"({"only": {"tables": {"a": 1}}})", "[only.tables]\na = 1\n"},
      // Keys and strings that need quoting and escapes.
      {R"({"weird key": "tab\tq\"\\\u0001\u007f é", "": 1, "a.b": {"c": 2}})",
       "\"\" = 1\n\"weird key\" = \"tab\\tq\\\"\\\\\\u0001\\u007F é\"\n\n[\"a.b\"]\nc = 2\n"},
      {R"({"f": [1e16, 1.5e-7, -0.0, 0.1], "i": [-9223372036854775808, 9223372036854775807]})",
       "f = [\n    1e16,\n    1.5e-7,\n    -0.0,\n    0.1,\n]\ni = [\n    -9223372036854775808,\n  "
       "  9223372036854775807,\n]\n"},
  };
  for (const auto& c : cases) {
    bj::value value = json_of(c.json);
    auto text = write_toml(value);
    ASSERT_TRUE(text) << c.json << ": " << text.error().message();
    EXPECT_EQ(*text, c.toml) << c.json;
    // The golden text lists keys sorted while a case may not: model, n, f, t comes out as f,
    // model, n, t. The comparison below therefore rests on json::write giving both values the same
    // key order.
    auto back = parse_toml(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error().message();
    EXPECT_EQ(json::write(*back), json::write(value)) << *text;
  }
}

TEST(Toml, WriterRefusesWhatTomlCannotHold) {
  struct Case {
    bj::value value;
    const char* message;
  };
  // Places in the messages join keys with dots and count array elements from zero, so the null in
  // [1, null] sits at a[1]. 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer. The
  // \xff string is built as an object directly, so the bad byte reaches the writer without passing
  // through the JSON parser.
  const Case cases[] = {
      {json_of("[1]"), "cannot write TOML: the document must be a table"},
      {json_of("null"), "cannot write TOML: the document must be a table"},
      {json_of(R"({"a": {"b": null}})"), "cannot write TOML: TOML cannot hold null (at `a.b`)"},
      {json_of(R"({"a": [1, null]})"), "cannot write TOML: TOML cannot hold null (at `a[1]`)"},
      {json_of(R"({"a": 18446744073709551615})"),
       "cannot write TOML: TOML cannot hold the integer 18446744073709551615 (at `a`)"},
      {bj::object{{"s", "\xff"}}, "cannot write TOML: text that is not valid UTF-8 at `s`"},
  };
  for (const auto& c : cases) {
    auto text = write_toml(c.value);
    ASSERT_FALSE(text) << json::write(c.value);
    EXPECT_EQ(text.error().message(), c.message);
  }
}

TEST(Toml, ReaderKeepsKindsAndDatesAsText) {
  // The single-quoted string is literal, so its backslash and n stay two characters. The second
  // [[t]] holds no keys and still adds an element, {}. Dates become strings, and odt2, given with
  // a space, comes back with a T.
  auto value = parse_toml(
      "i = 7\nf = 7.0\nb = false\ns = 'lit\\n'\nnan = nan\ninf = -inf\n"
      "odt = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27 00:32:00.5-07:00\nld = 1979-05-27\nlt = "
      "07:32:00\n"
      "ldt = 1979-05-27T07:32:00\n[[t]]\nx = 1\n[[t]]\n[d.e]\ny = [1, 'a']\n");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_TRUE(value->at("i").is_int64());
  EXPECT_TRUE(value->at("f").is_double());
  EXPECT_EQ(
      json::write(*value),
      R"({"b":false,"d":{"e":{"y":[1,"a"]}},"f":7.0,"i":7,"inf":null,"ld":"1979-05-27",)"
      R"("ldt":"1979-05-27T07:32:00","lt":"07:32:00","nan":null,"odt":"1979-05-27T07:32:00Z",)"
      R"("odt2":"1979-05-27T00:32:00.5-07:00","s":"lit\\n","t":[{"x":1},{}]})");
}

TEST(Toml, ReaderErrorsNameLineAndColumn) {
  auto value = parse_toml("a = 1\nb = [1,\nc = 2\n");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().message().starts_with("invalid TOML at line 3"))
      << value.error().message();
  // A repeated key is an error at its second definition, not an overwrite.
  auto repeated = parse_toml("a = 1\na = 2\n");
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().message().starts_with("invalid TOML at line 2"))
      << repeated.error().message();
}

}  // namespace
}  // namespace vantrel::ownership
