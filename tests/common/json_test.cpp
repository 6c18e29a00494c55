/*
 * Pins down the exact text the JSON writers produce, and what parse_node keeps and reports.
 * Doubles are written, compared as text and parsed back; strings are checked against expected text
 * put together by simpler means, often one byte at a time, at many offsets and lengths. Objects go
 * in with their keys out of order and must come out sorted, both compact and indented. The last
 * tests hold parse and parse_node to the same nesting depths, then check the member order, number
 * kinds, positions and messages of parse_node.
 */
#include "common/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/strict_json.hpp"

namespace vantrel::json {
namespace {

TEST(WriteDouble, ShortestRoundTripWithDecimalPoint) {
  struct Case {
    double value;
    const char* text;
  };
  // Both switches to exponent form are covered: 1e15 is written out but 1e16 is not, and 1e-5 is
  // written out but 1e-7 is not. Whole values in plain form end in ".0", without which they would
  // parse as integers.
  const Case cases[] = {
      {1.0, "1.0"},         {0.0, "0.0"},
      {-0.0, "-0.0"},       {0.1, "0.1"},
      {2.5, "2.5"},         {-3.0, "-3.0"},
      {1e6, "1000000.0"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},   {1.5e-7, "1.5e-7"},
      {123.456, "123.456"}, {1e-5, "0.00001"},
      {1e-7, "1e-7"},       {0.3, "0.3"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    // Comparing by value takes -0.0 and 0.0 as equal, so the sign of zero is checked by the text
    // comparison above.
    EXPECT_EQ(back->to_number<double>(), c.value) << out;
  }
}

TEST(WriteDouble, NonFiniteStillReadsBack) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out;
    write_double(out, v);
    // JSON has no literal for NaN or infinity; the test asks for text that parses, not for a
    // particular value.
    EXPECT_TRUE(parse_node(out)) << out;
  }
}

TEST(Write, GenericObjectsSortKeysByByteAndStayCompact) {
  auto v = parse(R"({"b": 1, "a": {"z": [1, 2.0, "x\n"], "\u00e9": null, "B": true}})");
  ASSERT_TRUE(v);
  // Byte order puts "B" (0x42) before "z" (0x7a), and "é" last because its first UTF-8 byte is
  // 0xc3. It is written as UTF-8 although the input escaped it.
  EXPECT_EQ(write(*v), R"({"a":{"B":true,"z":[1,2.0,"x\n"],"é":null},"b":1})");
  // Objects of every size up to past the in-place sort's limit, built in
  // descending key order.
  for (int size = 0; size <= 20; ++size) {
    bj::object object;
    std::string expected = "{";
    // Two-digit keys make byte order agree with number order; unpadded, "k10" would sort before
    // "k2".
    for (int k = size - 1; k >= 0; --k) object[fmt::format("k{:02}", k)] = k;
    for (int k = 0; k < size; ++k) expected += fmt::format("{}\"k{:02}\":{}", k ? "," : "", k, k);
    EXPECT_EQ(write(object), expected + "}") << size;
  }
}

TEST(Write, EscapesControlCharacters) {
  std::string out;
  write_string(out, std::string("a\"b\\c\x01\x1f\t", 8));
  EXPECT_EQ(out, R"("a\"b\\c\u0001\u001f\t")");
}

// Long strings are scanned several bytes at a time: a character to escape
// must be found at every offset, next to UTF-8 bytes and to the bytes just
// outside the escaped ranges.
TEST(Write, EscapesAtEveryOffsetOfLongStrings) {
  // '!' and '#' stand either side of the quote, '[' and ']' either side of the backslash, and
  // space follows 0x1f, so a range that is off by one shows up. The 0xff is not valid UTF-8 and
  // must pass through unchanged.
  const std::string filler =
      "a\xc3\xa9 !#[]\x7f\xff~";  // é, space, '!', '#', '[', ']', DEL, 0xff, '~'
  const std::pair<char, std::string> cases[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\u0000"}, {'\x1f', "\\u001f"}};
  for (const auto& [special, escaped] : cases) {
    // The filler is 11 bytes, so the offsets run from 0 to 22 in a text of 33, and at least ten
    // bytes follow the special one.
    for (std::size_t at = 0; at <= 2 * filler.size(); ++at) {
      std::string text = filler + filler + filler;
      std::string expected = "\"" + text.substr(0, at) + escaped + text.substr(at + 1) + "\"";
      text[at] = special;
      std::string out;
      write_string(out, text);
      EXPECT_EQ(out, expected) << "offset " << at << " char " << int(special);
    }
  }
  std::string plain;
  write_string(plain, filler + filler);
  EXPECT_EQ(plain, "\"" + filler + filler + "\"");
}

// Strings longer than the writer's slice, appended after other text: every
// byte escaped to six (the most a byte takes), and escapes on both sides of
// the slice boundary.
TEST(Write, LongStringsGrowTheirRoomSliceBySlice) {
  // Knows just the two characters to escape that the inputs below contain; another one added there
  // needs a branch here.
  const auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '\x01')
        out += "\\u0001";
      else if (c == '"')
        out += "\\\"";
      else
        out += c;
    }
    return out + "\"";
  };
  std::string text(10000, '\x01');
  std::string mixed(9000, 'x');
  // Puts quotes at 4090, 4093, 4096 and 4099, on both sides of 4096; the 0x01 at 8191 is the last
  // byte before 8192.
  for (std::size_t at = 4090; at < 4100; at += 3) mixed[at] = '"';
  mixed[8191] = '\x01';
  for (const std::string& input : {text, mixed}) {
    std::string out = "prefix";
    write_string(out, input);
    EXPECT_EQ(out, "prefix" + reference(input));
  }
}

// Several characters to escape in one eight-byte word, side by side and a
// few apart, against an escaper that looks at one byte at a time.
TEST(Write, EscapesRunsAndNeighboursLikeAByteAtATimeEscaper) {
  const auto one_by_one = [](std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would
      // wrongly count as below 0x20.
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  const std::string_view pieces[] = {"\"\"", "\\\n",  "a",  "\xc3\xa9",
                                     "\x01", "\t\"x", "  ", "\x7f"};
  std::string text;
  // The indices start 0, 7, 6, 5, 4, 4, 3: the k / 5 term shifts the cycle, so pieces also meet
  // themselves and not just one fixed neighbour.
  for (std::size_t k = 0; k < 200; ++k) text += pieces[(k * 7 + k / 5) % std::size(pieces)];
  // Each start shifts the text against the eight-byte words. Start 11 falls on the second byte of
  // "é", which both escapers must copy as it is.
  for (std::size_t from = 0; from < 16; ++from) {
    const std::string_view part = std::string_view(text).substr(from);
    std::string out;
    write_string(out, part);
    EXPECT_EQ(out, one_by_one(part)) << "from " << from;
  }
}

TEST(WritePretty, IndentsTwoSpacesSortsKeysAndEndsWithoutNewline) {
  auto v =
      parse(R"({"b": [1, {}, [], {"y": 2.0, "x": "q\n"}], "a": {"é": null, "B": true}, "c": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"B\": true,\n"
            "    \"é\": null\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"x\": \"q\\n\",\n"
            "      \"y\": 2.0\n"
            "    }\n"
            "  ],\n"
            "  \"c\": 3\n"
            "}");
  EXPECT_EQ(write_pretty(bj::object()), "{}");
  EXPECT_EQ(write_pretty(bj::array()), "[]");
  EXPECT_EQ(write_pretty(bj::value("s")), "\"s\"");
}

TEST(Parse, RefusesDeepNesting) {
  // The brackets balance, so depth alone can cause the refusal; the same shape at depth 100 must
  // pass.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse(deep));
  EXPECT_FALSE(parse_node(deep));
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_TRUE(parse_node(ok));
}

TEST(ParseNode, KeepsRepeatedMembersAndPositions) {
  auto n = parse_node("{\"a\":1,\n \"a\":-2, \"f\":1.0, \"big\":18446744073709551616}");
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(n->members.size(), 4u);
  EXPECT_EQ(n->members[0].second.kind, Node::Kind::UInt);
  EXPECT_EQ(n->members[1].second.kind, Node::Kind::Int);
  EXPECT_EQ(n->members[1].second.i, -2);
  EXPECT_EQ(n->members[1].second.line, 2u);
  EXPECT_EQ(n->members[2].second.kind, Node::Kind::Float);
  EXPECT_EQ(n->members[3].second.kind, Node::Kind::Float);
}

TEST(ParseNode, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1, and column 0 means nothing was read. A trailing comma is reported at the
  // closing brace, column 8, while "1e400" is reported at its last digit, column 6.
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto n = parse_node(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error().message(), c.message) << c.text;
  }
}

TEST(ParseNode, DecodesEscapesAndSurrogatePairs) {
  // The raw literal leaves the escapes for the parser to decode. The two surrogates join into one
  // character: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
  auto n = parse_node(R"("\u00e9\ud83d\ude00\/\n")");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->s, "é😀/\n");
}

}  // namespace
}  // namespace vantrel::json
