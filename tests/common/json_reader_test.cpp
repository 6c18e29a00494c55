// `json::parse` reads through our fast reader first and Boost's parser for
// whatever the reader gives up on; callers must not be able to tell: every
// text gives Boost's value (kinds, doubles bit for bit, member order,
// duplicate keys) or Boost's error.

#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "agent_bodies.hpp"
#include "common/json.hpp"
#include "support/json_identical.hpp"

namespace vantrel::json {
namespace {

using vantrel::testing::identical;

std::string show(std::string_view text) {
  std::string out;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

// `json::parse` gives what Boost's parser gives, and the fast reader handles
// the text (returns a value) exactly when `handled`.
void expect_as_boost(std::string_view text, bool handled, std::size_t max_depth = kMaxDepth) {
  SCOPED_TRACE(show(text));
  bj::parse_options options;
  options.max_depth = max_depth;
  boost::system::error_code ec;
  const bj::value expected = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, options);
  auto got = parse(text, max_depth);
  if (ec) {
    ASSERT_FALSE(got) << bj::serialize(*got);
    EXPECT_EQ(got.error().message(), "invalid JSON: " + ec.message());
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(identical(*got, expected))
        << bj::serialize(*got) << "\nBoost: " << bj::serialize(expected);
  }
  auto fast = detail::read_fast(text, max_depth);
  EXPECT_EQ(fast.has_value(), handled);
  if (fast && !ec) {
    EXPECT_TRUE(identical(*fast, expected)) << bj::serialize(*fast);
  }
}

struct Case {
  std::string text;
  bool handled;  // the fast reader reads it itself
};

void expect_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) expect_as_boost(c.text, c.handled);
}

TEST(JsonParse, NumbersHaveBoostsKindsAndBits) {
  expect_table({
      {"0", true},
      {"-0", true},
      {"-0.0", true},
      {"0.0", true},
      {"0e0", true},
      {"1E2", true},
      {"-1e-2", true},
      {"1e400", true},
      {"-1e400", true},
      {"1e-400", true},
      {"5e-324", true},
      {"1.7976931348623157e308", true},
      {"0.1", true},
      {"123456789012345678", true},
      {"9223372036854775807", true},
      {"9223372036854775808", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"99999999999999999999", true},
      {"-99999999999999999999", true},
      {"123456789012345678901234567890", true},
      {"3.14159265358979323846264338327950288", true},
      {"123456789012345678901234567890.5e-3", true},
      {"2.2250738585072011e-308", true},
      // The same numbers where Boost reads them with the document's end in
      // sight and where it does not.
      {"[3.14159265358979323846264338327950288]", true},
      {"[3.14159265358979323846264338327950288" + std::string(64, ' ') + "]", true},
      {"[0.1,1e5,-7,18446744073709551615]" + std::string(64, ' '), true},
      {"1e2147483647", true},
      {"1e99999999999", false},
      {"01", false},
      {"-01", false},
      {"00", false},
      {"-", false},
      {"--1", false},
      {"+1", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"1.5.3", false},
      {"[1-2]", false},
      {"NaN", false},
      {"-Infinity", false},
  });
}

TEST(JsonParse, StringEscapesAndUtf8AsBoostReadsThem) {
  expect_table({
      {R"("")", true},
      {R"("\"\\\/\b\f\n\r\t")", true},
      {R"("\u0041\u00e9\u20AC\uffff\u0000")", true},
      {R"("\ud83d\ude00 and \uD83D\uDE00")", true},
      {R"("\udbff\udfff")", true},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbf\x7f\"", true},
      // Unpaired, reversed and malformed surrogate escapes.
      {R"("\ud800")", false},
      {R"("\ud800x")", false},
      {R"("\ud800\u0041")", false},
      {R"("\ud800\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ude00\ud83d")", false},
      {R"("\ud83d\ude0")", false},
      {R"("\ud83d\n")", false},
      // Bad escapes and hex digits, cut-off strings.
      {R"("\u12g4")", false},
      {R"("\u12")", false},
      {R"("\x41")", false},
      {R"("\a")", false},
      {R"("\)", false},
      {R"("abc)", false},
      {"\"" + std::string(40, 'a'), false},
      {"\"" + std::string(40, 'a') + "\\n" + std::string(40, 'b'), false},
      // Raw control characters are not allowed in strings; DEL is.
      {"\"a\x01\"", false},
      {"\"a\tb\"", false},
      {std::string("\"a\0b\"", 5), false},
      // Invalid UTF-8: overlong forms, encoded surrogates, past U+10FFFF,
      // stray continuation bytes, cut-short sequences.
      {"\"\xc0\x80\"", false},
      {"\"\xc1\xbf\"", false},
      {"\"\xe0\x80\x80\"", false},
      {"\"\xe0\x9f\xbf\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xed\xbf\xbf\"", false},
      {"\"\xf0\x80\x80\x80\"", false},
      {"\"\xf0\x8f\xbf\xbf\"", false},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xf5\x80\x80\x80\"", false},
      {"\"\xff\"", false},
      {"\"\x80\"", false},
      {"\"\xe2\x82\"", false},
      {"\"\xe2\x82", false},
      {"\"\xf0\x9f\x98\"", false},
      {"{\"k\xc0\":1}", false},
  });
}

// Strings are scanned a block at a time, and copied a block at a time once
// they hold an escape: every kind of byte must be found at every offset, in
// both modes, including the last bytes before the document ends.
TEST(JsonParse, SpecialBytesAtEveryOffsetOfLongStrings) {
  const std::pair<std::string, bool> specials[] = {
      {"\\n", true},
      {"\\\"", true},
      {"\\u00e9", true},
      {"\\ud83d\\ude00", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\x7f", true},
      {"\x01", false},
      {"\x1f", false},
      {"\xc0\x80", false},
      {"\xed\xa0\x80", false},
      {"\xe2\x82", false},
      {"\\ud800", false},
      {"\\q", false},
  };
  for (const std::string prefix : {"", "\\t"}) {
    for (const auto& [special, valid] : specials) {
      for (std::size_t at = 0; at <= 40; ++at) {
        const std::string text =
            "\"" + prefix + std::string(at, 'a') + special + std::string(40 - at, 'b') + "\"";
        expect_as_boost(text, valid);
        expect_as_boost("{" + text + ":" + text + "}", valid);
        // The string ends the document, so the last block is short.
        expect_as_boost("[1," + text.substr(0, text.size() - 1 - (40 - at)) + "\"]", valid);
      }
    }
  }
}

// Source text: escapes of every kind one after the other or a few bytes
// apart, several to a block and across the blocks' edges, with now and then
// a character that stops a block's run (UTF-8, "\u", an escaped quote).
TEST(JsonParse, RunsOfEscapesAtEverySpacing) {
  const std::string escapes[] = {"\\n", "\\\"", "\\\\", "\\/", "\\t", "\\b", "\\f", "\\r"};
  const std::string interruptions[] = {"", "\xc3\xa9", "\\u00e9", "\\ud83d\\ude00", "\\\\\\\""};
  for (const auto& interruption : interruptions) {
    for (std::size_t spacing = 0; spacing <= 34; ++spacing) {
      std::string text = "\"";
      for (std::size_t i = 0; text.size() < 300; ++i) {
        text +=
            std::string(spacing, static_cast<char>('a' + i % 26)) + escapes[i % std::size(escapes)];
        if (i % 7 == 6) text += interruption;
      }
      text += "\"";
      expect_as_boost(text, true);
      expect_as_boost("[" + text + "," + text + "]", true);
    }
  }
}

// Every first byte from 0xC0 with every second byte, and third and fourth
// bytes on both sides of the continuation range: the reader takes exactly
// the sequences Boost takes.
TEST(JsonParse, Utf8ValidationMatchesBoostOnEveryLeadAndSecondByte) {
  const unsigned char edges[] = {0x7f, 0x80, 0xbf, 0xc0};
  for (unsigned lead = 0x80; lead <= 0xff; ++lead) {
    for (unsigned second = 0; second <= 0xff; ++second) {
      for (unsigned char third : edges) {
        for (unsigned char fourth : edges) {
          const char bytes[] = {'"',
                                static_cast<char>(lead),
                                static_cast<char>(second),
                                static_cast<char>(third),
                                static_cast<char>(fourth),
                                '"'};
          const std::string_view text(bytes, sizeof bytes);
          boost::system::error_code ec;
          const bj::value expected = bj::parse(bj::string_view(text.data(), text.size()), ec);
          const auto fast = detail::read_fast(text, kMaxDepth);
          ASSERT_EQ(fast.has_value(), !ec) << show(text);
          if (fast) {
            ASSERT_TRUE(identical(*fast, expected)) << show(text);
          }
        }
      }
    }
  }
}

TEST(JsonParse, StructureWhitespaceAndDuplicateKeysAsBoost) {
  expect_table({
      {"{}", true},
      {"[]", true},
      {"{ }", true},
      {"[ ]", true},
      {"[[],{},[{}],{\"a\":[]}]", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {" \t\n\r[ 1 ,\t2\n,\r\n{ \"a\" :\t\"b\" } ]\r\n ", true},
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"b":2,"a":{"c":3},"b":null})", true},
      {R"({"\u0061":1,"a":2})", true},
      {R"({"type":"message","content":[{"type":"text","text":"hi"}],"n":[1,2.5,-3,true,null]})",
       true},
      {"", false},
      {" \n\t", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":})", false},
      {"{1:2}", false},
      {"{'a':1}", false},
      {"[1 2]", false},
      {"[", false},
      {"]", false},
      {"{", false},
      {R"({"a":1)", false},
      {R"({"a":1}x)", false},
      {"1 2", false},
      {"{} {}", false},
      {"nul", false},
      {"nulll", false},
      {"tru", false},
      {"True", false},
      {"[true false]", false},
      {"\f1", false},
      {"1\v", false},
      {"\xc2\xa0"
       "1",
       false},
      {"\xef\xbb\xbf{}", false},
      {"/* c */ 1", false},
      {"[1]// c", false},
      {std::string("1\0", 2), false},
  });
}

TEST(JsonParse, DepthLimitAsBoost) {
  const auto nested = [](std::size_t depth, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  for (bool objects : {false, true}) {
    expect_as_boost(nested(kMaxDepth, objects), true);
    expect_as_boost(nested(kMaxDepth + 1, objects), false);
    expect_as_boost(nested(2, objects), true, 2);
    expect_as_boost(nested(3, objects), false, 2);
    expect_as_boost(nested(1, objects), false, 0);
    // Past the reader's own recursion bound but within the caller's limit:
    // Boost's parser reads it.
    expect_as_boost(nested(600, objects), false, 1000);
  }
  expect_as_boost("1", true, 0);
  expect_as_boost("[[1],[2],{\"a\":3}]", true, 2);
  expect_as_boost("[[1],[2],{\"a\":[3]}]", false, 2);
}

TEST(JsonParse, BuildsIntoTheGivenStorageOnBothPaths) {
  const std::string deep =
      std::string(200, '[') + "\"a long string that does not fit inline\"" + std::string(200, ']');
  for (const std::string& text :
       {std::string(R"({"a":[{"b":"a long string that does not fit inline"}]})"), deep}) {
    auto arena = bj::make_shared_resource<bj::monotonic_resource>();
    auto value = parse(text, 1000, arena);
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->storage().get(), arena.get());
    const bj::value* leaf = &*value;
    while (!leaf->is_string())
      leaf = leaf->is_array() ? &leaf->get_array()[0] : &leaf->get_object().begin()->value();
    EXPECT_EQ(leaf->get_string().storage().get(), arena.get());
  }
}

// The bodies the gateway reads most are read by the fast reader itself: a
// reader that always gave up would still pass the tests above.
TEST(JsonParse, FastReaderReadsAgentBodies) {
  for (const std::string& body :
       {bench::coding_agent_messages_body("vantrel/model/bench", false, 200 * 1024),
        bench::small_chat_body("vantrel/model/bench", true),
        bench::small_messages_body("vantrel/model/bench", false)}) {
    SCOPED_TRACE(body.size());
    auto fast = detail::read_fast(body, kMaxDepth);
    ASSERT_TRUE(fast);
    boost::system::error_code ec;
    const bj::value expected = bj::parse(bj::string_view(body.data(), body.size()), ec);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(identical(*fast, expected));
  }
}

}  // namespace
}  // namespace vantrel::json
