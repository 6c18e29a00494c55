#include "protocol/stream/sse_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::protocol::stream {
namespace {

std::vector<SseFrame> parse_all(std::string_view text) {
  SseParser parser;
  auto frames = parser.push(text);
  EXPECT_TRUE(frames) << frames.error().message();
  return frames ? *frames : std::vector<SseFrame>{};
}

// Frames of several shapes: LF and CRLF terminators, a comment, an id, a
// frame without data, two data lines, a two- and a four-byte character.
constexpr std::string_view kMixed =
    "event: message_start\ndata: {\"a\":1}\n\n"
    ": keep-alive comment\n\n"
    "id: 7\r\nevent: delta\r\ndata: {\"t\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}\r\n\r\n"
    "event: orphan\n\n"
    "data: first\ndata:second\n\n"
    "data: [DONE]\n\n";

const std::vector<SseFrame> kMixedFrames = {
    {"message_start", "{\"a\":1}"},
    {"delta", "{\"t\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}"},
    {"", "first\nsecond"},
    {"", "[DONE]"},
};

TEST(SseParser, SameFramesAtEverySplit) {
  ASSERT_EQ(parse_all(kMixed), kMixedFrames);
  // Every pair of cut points: three pushes, also cutting inside terminators,
  // CRLF pairs and multi-byte characters.
  for (std::size_t i = 0; i <= kMixed.size(); ++i) {
    for (std::size_t j = i; j <= kMixed.size(); ++j) {
      SseParser parser;
      std::vector<SseFrame> frames;
      for (std::string_view piece :
           {kMixed.substr(0, i), kMixed.substr(i, j - i), kMixed.substr(j)}) {
        auto got = parser.push(piece);
        ASSERT_TRUE(got) << i << "," << j << ": " << got.error().message();
        frames.insert(frames.end(), got->begin(), got->end());
      }
      ASSERT_EQ(frames, kMixedFrames) << "cut at " << i << " and " << j;
      EXPECT_TRUE(parser.end());
    }
  }
}

TEST(SseParser, TerminatorSplitAcrossPushesAndFollowingFrame) {
  SseParser parser;
  auto first = parser.push("data: one\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = parser.push("\ndata: two\n\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<SseFrame>{{"", "one"}, {"", "two"}}));
}

TEST(SseParser, LineRules) {
  struct Case {
    std::string_view input;
    std::vector<SseFrame> frames;
  };
  const Case cases[] = {
      {"data:text\n\n", {{"", "text"}}},
      {"data:  two spaces\n\n", {{"", " two spaces"}}},
      {"data:\n\n", {{"", ""}}},
      {"event:\tnamed\ndata: x\n\n", {{"named", "x"}}},
      {"event: a\nevent: b \ndata: x\n\n",
       {{"b ", "x"}}},  // the last name wins; trailing space stays
      {"event:\xE3\x80\x80\xC2\xA0wide\ndata: x\n\n", {{"wide", "x"}}},  // U+3000, U+00A0 trimmed
      {"event: only\n\n", {}},
      {": comment\nid: 1\nretry: 5\nData: no\nevent: e\ndata: yes\n\n", {{"e", "yes"}}},
      {"data: a\ndata: b\n\n", {{"", "a\nb"}}},
      {"data: cr\r\r\n\r\n", {{"", "cr\r"}}},  // one carriage return per line feed is removed
      {"data: x\r\n\n", {{"", "x\r"}}},  // "\n\n" ends the frame first; the last line keeps its CR
  };
  for (const Case& c : cases) EXPECT_EQ(parse_all(c.input), c.frames) << c.input;
}

TEST(SseParser, SingleByteWaitsAndEndOfStreamRule) {
  SseParser parser;
  auto got = parser.push("d");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto end = parser.end();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "Upstream stream ended inside an SSE frame");

  SseParser whitespace;
  ASSERT_TRUE(whitespace.push("data: x\n\n\n\r\n \t\f"));
  EXPECT_TRUE(whitespace.end());

  SseParser unterminated;
  ASSERT_TRUE(unterminated.push("data: x\n\ndata: y\n"));
  ASSERT_FALSE(unterminated.end());
  EXPECT_EQ(unterminated.end().error().message(), "Upstream stream ended inside an SSE frame");
}

std::string frame_of_length(std::size_t length) {
  std::string frame = "data: ";
  frame.append(length - frame.size(), 'x');
  return frame;
}

TEST(SseParser, FrameOfExactlyTheLimitIsAccepted) {
  const std::string frame = frame_of_length(kMaxSseFrameBytes);
  // Whole, with a following frame in the same push (the buffer is then
  // longer than the limit, but its first frame ends within it).
  {
    auto got = parse_all(frame + "\n\ndata: next\n\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data.size(), kMaxSseFrameBytes - 6);
  }
  // Its blank line split over two pushes, LF and CRLF alike.
  for (auto [head, tail] :
       {std::pair{"\n", "\n"}, std::pair{"\r\n", "\r\n"}, std::pair{"\r\n\r", "\n"}}) {
    SseParser parser;
    auto first = parser.push(frame + head);
    ASSERT_TRUE(first) << first.error().message();
    auto second = parser.push(tail);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->size(), 1u);
  }
  // In small pieces: each push looks only at its own bytes, so this stays
  // linear in the frame instead of rescanning the buffered megabytes.
  {
    const std::string stream = frame + "\n\n";
    SseParser parser;
    std::size_t count = 0;
    for (std::size_t at = 0; at < stream.size(); at += 16) {
      auto got = parser.push(std::string_view(stream).substr(at, 16));
      ASSERT_TRUE(got);
      count += got->size();
    }
    EXPECT_EQ(count, 1u);
  }
}

TEST(SseParser, OverTheLimitFails) {
  // A pending frame of exactly the limit waits; one more byte fails.
  SseParser parser;
  auto waiting = parser.push(frame_of_length(kMaxSseFrameBytes));
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
  auto over = parser.push("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Upstream SSE frame is too large");

  // A complete frame one byte over the limit fails, even with its terminator.
  SseParser complete;
  auto too_long = complete.push(frame_of_length(kMaxSseFrameBytes + 1) + "\n\n");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Upstream SSE frame is too large");
}

TEST(SseParser, Utf8) {
  // A character split over pushes is whole once its frame is.
  {
    SseParser parser;
    ASSERT_TRUE(parser.push("data: \xE2\x82"));
    auto got = parser.push("\xAC\n\n");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<SseFrame>{{"", "\xE2\x82\xAC"}}));
  }
  struct Case {
    std::string_view frame;
    std::string_view message;
  };
  // Indexes count from the start of the failing frame.
  const Case cases[] = {
      {"data: \xFF", "invalid utf-8 sequence of 1 bytes from index 6"},
      {"data: ok\xC3(", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"data: \xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 6"},  // overlong
      {"data: \xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 6"},  // surrogate
      {"data: \xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 6"},
      {"data: \xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 6"},
      {"data: \xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 6"},
      {"data: \xE2\x82", "incomplete utf-8 byte sequence from index 6"},
      {"data: \xF0\x9F\x98", "incomplete utf-8 byte sequence from index 6"},
  };
  for (const Case& c : cases) {
    SseParser parser;
    // The good frame before the bad one is not returned either.
    auto got = parser.push("data: fine\n\n" + std::string(c.frame) + "\n\n");
    ASSERT_FALSE(got) << c.frame;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vantrel::protocol::stream
