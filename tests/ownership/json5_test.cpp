/*
 * Checks the JSON5 reader through complete outcomes: accepted texts are compared as compact JSON,
 * refused ones by their full message with line and column. Two further tests tie it to the common
 * JSON reader, one through the shared depth limit and one by reading the same plain JSON with
 * both. Changing an error text or the place it points at therefore means changing the tables here.
 */
#include "ownership/json5.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace vantrel::ownership {
namespace {

namespace bj = boost::json;

TEST(Json5, Accepts) {
  struct Case {
    std::string text;
    const char* expected;  // compact JSON of the value
  };
  // The compact form shows the kind of a number: `5.` becomes 5.0 while `+5` stays 5. An integer
  // past the unsigned 64-bit range turns into a double, so 18446744073709551616 gives
  // 1.8446744073709552e19. NaN and the infinities, including the overflowing 1e400, are written as
  // null. Keys come out sorted, and the last of a repeated key wins.
  const Case cases[] = {
      {"// lead\n{a: 1, /* mid */ 'b': \"2\",} // tail", R"({"a":1,"b":"2"})"},
      {"[1, 2,]", "[1,2]"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"{a: {b: [{}, []],},}", R"({"a":{"b":[{},[]]}})"},
      // Every kind of value at the top.
      {"true", "true"},
      {" null ", "null"},
      {"'x'", "\"x\""},
      {"-7", "-7"},
      // Strings: both quotes, every escape, continuations, raw separators.
      {R"('it\'s "q"')", R"("it's \"q\"")"},
      {R"("\x41\u00e9\uD83D\uDE00")", "\"A\u00e9\U0001F600\""},
      {R"('\b\f\n\r\t\v\0\q\/\\')", R"("\b\f\n\r\t\u000b\u0000q/\\")"},
      {"'\\0'", R"("\u0000")"},
      {"'a\\\nb\\\r\nc\\\rd\\\u2028e\\\u2029f'", R"("abcdef")"},
      {"'raw\u2028sep\u2029'", "\"raw\u2028sep\u2029\""},
      {"'tab\there'", R"("tab\there")"},
      // Numbers: integers stay integers, the rest are doubles.
      {"[0x1F, 0XfF, -0xff, +5, .5, 5., 1e3, -.5e-1, +1E+2, 0, -0.0, 0.5]",
       "[31,255,-255,5,0.5,5.0,1000.0,-0.05,100.0,0,-0.0,0.5]"},
      {"[9223372036854775807, -9223372036854775808, 18446744073709551615, 18446744073709551616]",
       "[9223372036854775807,-9223372036854775808,18446744073709551615,1.8446744073709552e19]"},
      {"[0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x10000000000000000]",
       "[9223372036854775807,18446744073709551615,1.8446744073709552e19]"},
      {"[NaN, Infinity, -Infinity, +Infinity, -NaN, 1e400]", "[null,null,null,null,null,null]"},
      {"[1e-400, -1e-400]", "[0.0,-0.0]"},
      // White space: byte-order mark and Unicode spaces.
      {"\xEF\xBB\xBF{a:1}", R"({"a":1})"},
      {"{\u00a0a\u2003:\u30001\u2028,\u202fb\ufeff:\v\f2}", R"({"a":1,"b":2})"},
      // Keys: identifiers (with escapes and non-ASCII letters), repeats.
      {R"({$_a1: 1, ünï: 2, \u0061b: 3, a\u0062c: 4, '': 5, "q k": 6})",
       R"({"":5,"$_a1":1,"ab":3,"abc":4,"q k":6,"ünï":2})"},
      {"{a: 1, b: 2, a: 3}", R"({"a":3,"b":2})"},
      {"{null: 1, true: 2, Infinity: 3}", R"({"Infinity":3,"null":1,"true":2})"},
  };
  for (const auto& c : cases) {
    auto value = parse_json5(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().message();
    EXPECT_EQ(json::write(*value), c.expected) << c.text;
  }
  // Kinds are kept: an integer is not a double.
  EXPECT_TRUE(parse_json5("5")->is_int64());
  // The point alone makes this a double, though its value is whole.
  EXPECT_TRUE(parse_json5("5.")->is_double());
}

TEST(Json5, RejectsWithLineAndColumn) {
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "line 1, column 1: unexpected end of input"},
      {"// only a comment\n", "line 2, column 1: unexpected end of input"},
      {"{a: 1", "line 1, column 6: unexpected end of input"},
      {"[1,,2]", "line 1, column 4: unexpected character"},
      {"[,]", "line 1, column 2: unexpected character"},
      {"{,}", "line 1, column 2: expected a key"},
      {"{a 1}", "line 1, column 4: expected ':' after a key"},
      {"{a: 1 b: 2}", "line 1, column 7: expected ',' or '}'"},
      {"[1 2]", "line 1, column 4: expected ',' or ']'"},
      {"{1a: 2}", "line 1, column 2: expected a key"},
      {"{a-b: 1}", "line 1, column 3: expected ':' after a key"},
      {"{\\u0031: 1}", "line 1, column 2: escaped character not allowed in a key"},
      {"01", "line 1, column 1: leading zeros in a number"},
      {"-", "line 1, column 1: invalid number"},
      {".", "line 1, column 1: invalid number"},
      {"1e", "line 1, column 1: invalid number: exponent without digits"},
      {"0x", "line 1, column 3: invalid hexadecimal number"},
      {"Infinit", "line 1, column 1: unexpected character"},
      {"tru", "line 1, column 1: unexpected character"},
      {"undefined", "line 1, column 1: unexpected character"},
      {"'abc", "line 1, column 5: unterminated string"},
      {"'a\nb'", "line 1, column 3: line break in a string (escape it as \\n)"},
      {"\"a\rb\"", "line 1, column 3: line break in a string (escape it as \\n)"},
      {"/* open", "line 1, column 1: unterminated comment"},
      {"'\\1'", "line 1, column 3: invalid escape: \\ before a digit"},
      {"'\\01'", "line 1, column 3: invalid escape: digits after \\0"},
      {"'\\x4'", "line 1, column 4: invalid hexadecimal escape"},
      {"'\\uD800'", "line 1, column 2: unpaired surrogate in a \\u escape"},
      {"'\\uDC00\\uD800'", "line 1, column 2: unpaired surrogate in a \\u escape"},
      {"'\\uD800\\u0041'", "line 1, column 2: unpaired surrogate in a \\u escape"},
      {"\"\xff\"", "line 1, column 2: invalid UTF-8"},
      {"\"\xed\xa0\x80\"", "line 1, column 2: invalid UTF-8"},
      {"[1] 2", "line 1, column 5: unexpected text after the value"},
      {"{\n  a: 1,\n\té: ?\n}", "line 3, column 5: unexpected character"},
      {"[1,\r\n 2,\u2028 x]", "line 3, column 2: unexpected character"},
  };
  // Where an error points depends on its kind. A bad number such as `1e` and an open comment are
  // reported at their start, an unterminated string at the end of the text, and an unpaired
  // surrogate at the backslash of its escape.
  for (const auto& c : cases) {
    auto value = parse_json5(c.text);
    ASSERT_FALSE(value) << c.text;
    // The table leaves out the common prefix, which is added here so that the whole message is
    // compared.
    EXPECT_EQ(value.error().message(), std::string("invalid JSON5 at ") + c.message) << c.text;
  }
}

TEST(Json5, NestingIsBounded) {
  // Builds `depth` opening brackets and as many closing ones, so the text is valid apart from its
  // depth.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json5(nested(json::kMaxDepth)));
  // The limit itself is still accepted; one level more is the first to fail.
  auto too_deep = parse_json5(nested(json::kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  // The number is spelled out in the expected text, so a change of `kMaxDepth` has to be made here
  // too.
  EXPECT_NE(too_deep.error().message().find("nesting deeper than 128 levels"), std::string::npos);
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json5(std::string(1'000'000, '{')));
}

TEST(Json5, PlainJsonReadsAsTheJsonReaderReadsIt) {
  const std::string text =
      R"({"s": "a\"\\\/\b\f\n\r\t\u0001\u00e9", "n": [0, -1, 2.5, 1e-7, 123456789012], "o": {"t": true, "f": false, "z": null}})";
  auto ours = parse_json5(text);
  auto theirs = json::parse(text);
  ASSERT_TRUE(ours);
  ASSERT_TRUE(theirs);
  // Both values go through the same writer, so the test asks for agreement between the readers
  // rather than for a fixed text. An integer read as a double by just one of them would show.
  EXPECT_EQ(json::write(*ours), json::write(*theirs));
}

}  // namespace
}  // namespace vantrel::ownership
