/*
 * Feeds event-stream text into a Capture and checks the request record it builds: token counts,
 * cost, error, completion and the time of the first content. Three fixed transcripts, one per
 * protocol, drive the whole-stream and split tests, while the later tests send small hand-made
 * events for single rules. A capture takes text through bytes(), can be read in mid-stream with
 * log() and done(), and gives its final record from finish(true). An event takes effect only once
 * the empty line after it has arrived.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"

namespace vantrel::traffic {
namespace {

using protocol::Protocol;
using testing::feed;
using testing::routed_capture;
using testing::without_clock;

// Usage stays null until a last chunk that has no choices and follows the finish reason, so a
// reader that stopped at the finish reason would miss the token counts.
constexpr std::string_view kChatStream =
    "data: "
    "{\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}],\"usage\":"
    "null}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"}}],\"usage\":null}\n\n"
    ": keep-alive comment\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":null}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":3,"
    "\"prompt_tokens_details\":{\"cached_tokens\":4}}}\n\n"
    "data: [DONE]\n\n";

// Carries no [DONE] marker: the response.completed event both ends the stream and reports the
// usage, one level down inside "response".
constexpr std::string_view kResponsesStream =
    "event: response.created\n"
    "data: "
    "{\"type\":\"response.created\",\"response\":{\"status\":\"in_progress\",\"usage\":null}}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi\"}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"usage\":"
    "{\"input_tokens\":30,\"output_tokens\":7,\"input_tokens_details\":{\"cached_tokens\":10}}}}"
    "\n\n";

// Usage comes in two parts: the input counts in message_start and the final output count in
// message_delta, whose 20 replaces the earlier 1. The 50 cached tokens are reported beside the 100
// input tokens, not within them, so the record's input is 100 + 50 = 150.
constexpr std::string_view kMessagesStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":100,"
    "\"cache_read_input_tokens\":50,\"output_tokens\":1}}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
    "\"Hi\"}}\n\n"
    "event: message_delta\n"
    "data: "
    "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_"
    "tokens\":20}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

struct StreamCase {
  const char* name;
  Protocol protocol;
  std::string_view stream;
};

const StreamCase kStreams[] = {
    {"chat", Protocol::ChatCompletions, kChatStream},
    {"responses", Protocol::Responses, kResponsesStream},
    {"messages", Protocol::Messages, kMessagesStream},
};

RequestLog capture_of(const StreamCase& c, const std::vector<std::string_view>& chunks) {
  Capture capture = routed_capture(c.protocol, true);
  feed(capture, chunks);
  return without_clock(capture.finish(true));
}

std::string with_crlf(std::string_view lf) {
  std::string out;
  for (char ch : lf) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

TEST(CaptureStream, WholeStreamsReadTheirUsageAndCompletion) {
  struct Expected {
    std::uint64_t input;
    std::uint64_t output;
    std::uint64_t cache_read;
    double cost;
  };
  // Same order as kStreams, since the loop pairs the two by index. Cached tokens are taken out of
  // the input before the full input rate applies. For the messages stream that is 100 × 3 + 50 ×
  // 0.3 + 20 × 15 = 615, divided by 1e6.
  const Expected expected[] = {
      // (3 × 15 + ((12 − 4) × 3 + 4 × 0.3)) ÷ 1e6
      {12, 3, 4, (3 * 15.0 + (8 * 3.0 + 4 * 0.3)) / 1e6},
      {30, 7, 10, (7 * 15.0 + (20 * 3.0 + 10 * 0.3)) / 1e6},
      {150, 20, 50, 0.000615},
  };
  for (std::size_t i = 0; i < std::size(kStreams); ++i) {
    SCOPED_TRACE(kStreams[i].name);
    Capture capture = routed_capture(kStreams[i].protocol, true);
    capture.bytes(kStreams[i].stream);
    const RequestLog log = capture.finish(true);
    EXPECT_EQ(log.status, "success");
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.input_tokens, expected[i].input);
    EXPECT_EQ(log.output_tokens, expected[i].output);
    EXPECT_EQ(log.cache_read_tokens, expected[i].cache_read);
    EXPECT_EQ(log.cache_write_tokens, 0u);
    ASSERT_TRUE(log.estimated_cost);
    EXPECT_DOUBLE_EQ(*log.estimated_cost, expected[i].cost);
    EXPECT_TRUE(log.first_byte_ms);
    EXPECT_TRUE(log.first_content_ms);
  }
}

TEST(CaptureStream, EverySplitGivesTheSameCapture) {
  for (const StreamCase& c : kStreams) {
    SCOPED_TRACE(c.name);
    // The reference for the comparisons below. Its status is checked first, because captures that
    // all failed in the same way would also compare equal.
    const RequestLog whole = capture_of(c, {c.stream});
    ASSERT_EQ(whole.status, "success");
    // Both ends are included, so at 0 and at the full size one of the two chunks is empty and must
    // change nothing.
    for (std::size_t at = 0; at <= c.stream.size(); ++at) {
      ASSERT_EQ(capture_of(c, {c.stream.substr(0, at), c.stream.substr(at)}), whole)
          << "split at " << at;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.stream.size(); ++i) bytes.push_back(c.stream.substr(i, 1));
    EXPECT_EQ(capture_of(c, bytes), whole);

    // The string must outlive the views cut from it below. Among the cuts are those between a
    // carriage return and its line feed, where reading the pair as two line ends would close the
    // event too soon.
    const std::string crlf = with_crlf(c.stream);
    EXPECT_EQ(capture_of(c, {crlf}), whole);
    for (std::size_t at = 0; at <= crlf.size(); ++at) {
      ASSERT_EQ(
          capture_of(c, {std::string_view(crlf).substr(0, at), std::string_view(crlf).substr(at)}),
          whole)
          << "CRLF split at " << at;
    }
  }
}

TEST(CaptureStream, DataLines) {
  const std::string usage = R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  const std::string events[] = {
      "data:" + usage + "\n\n",
      "data: " + usage + "\n\n",
      // Two data lines join with one line feed, which JSON reads as white space.
      "data: {\"choices\":[],\ndata: \"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n\n",
      // Names, ids, comments and short lines around the data are ignored.
      "event: chunk\nid: 7\n: note\ndata\n" + std::string("data: ") + usage + "\n\n",
  };
  for (const std::string& event : events) {
    Capture capture = routed_capture(Protocol::ChatCompletions, true);
    capture.bytes(event);
    EXPECT_EQ(capture.log().input_tokens, 1u) << event;
    EXPECT_EQ(capture.log().output_tokens, 2u) << event;
  }

  // "data:  x" keeps the second space, so the payload is " [DONE]": not the marker.
  Capture spaced = routed_capture(Protocol::ChatCompletions, true);
  spaced.bytes("data:  [DONE]\n\n");
  EXPECT_FALSE(spaced.done());
}

TEST(CaptureStream, DoneMarker) {
  Capture exact = routed_capture(Protocol::ChatCompletions, true);
  exact.bytes("data: [DONE]\n\n");
  EXPECT_TRUE(exact.done());

  Capture trailing = routed_capture(Protocol::ChatCompletions, true);
  trailing.bytes("data: [DONE] \n\n");
  EXPECT_FALSE(trailing.done());

  // An event not closed by an empty line is never read.
  Capture unclosed = routed_capture(Protocol::ChatCompletions, true);
  unclosed.bytes("data: [DONE]\n");
  EXPECT_FALSE(unclosed.done());
  EXPECT_EQ(unclosed.finish(true).error, kStreamEndedEarly);
}

// With "n" 2 the stream is complete once choices 0 and 1 have both given a finish reason, or at
// once on [DONE].
TEST(CaptureStream, ChoiceCountDecidesCompletion) {
  const std::string finish0 = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                              "\n\n";
  const std::string finish1 =
      R"(data: {"choices":[{"index":1,"delta":{},"finish_reason":"length"}]})"
      "\n\n";
  const std::string beyond = R"(data: {"choices":[{"index":5,"finish_reason":"stop"}]})"
                             "\n\n";

  Capture two = routed_capture(Protocol::ChatCompletions, true, testing::model(), R"({"n":2})");
  two.bytes(finish0);
  // Index 5 is outside the two requested choices. If the capture merely counted finish reasons,
  // this second one would already complete the stream.
  two.bytes(beyond);
  EXPECT_FALSE(two.done());
  two.bytes(finish1);
  EXPECT_TRUE(two.done());

  Capture done = routed_capture(Protocol::ChatCompletions, true, testing::model(), R"({"n":2})");
  done.bytes(finish0);
  done.bytes("data: [DONE]\n\n");
  EXPECT_TRUE(done.done());

  // "n" 0 counts as 1; a finish reason without an index counts for choice 0.
  Capture zero = routed_capture(Protocol::ChatCompletions, true, testing::model(), R"({"n":0})");
  zero.bytes(R"(data: {"choices":[{"finish_reason":"stop"}]})"
             "\n\n");
  EXPECT_TRUE(zero.done());

  // Finish reasons count only for chat-completions upstreams.
  Capture other = routed_capture(Protocol::Responses, true);
  other.bytes(finish0);
  EXPECT_FALSE(other.done());
}

// A data line of `length` bytes whose payload is a usage report padded with spaces.
std::string usage_line(std::size_t length, std::uint64_t input) {
  // The report takes 70 bytes when `input` has one digit, prefix included. A shorter `length`
  // would cut the JSON off, as resize() truncates as well as pads.
  std::string line = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(input) +
                     ",\"completion_tokens\":2}}";
  line.resize(length, ' ');
  return line;
}

TEST(CaptureStream, LineLimit) {
  // A line of exactly the limit is read.
  Capture at_limit = routed_capture(Protocol::ChatCompletions, true);
  // The limit covers the whole line with its "data: " prefix, but not the line feed that ends it.
  at_limit.bytes(usage_line(kMaxStreamLine, 7) + "\n\n");
  EXPECT_EQ(at_limit.log().input_tokens, 7u);

  // One byte more and the line is dropped whole, fed in pieces or not; the
  // next event is read normally.
  const std::string overlong = usage_line(kMaxStreamLine + 1, 7);
  Capture capture = routed_capture(Protocol::ChatCompletions, true);
  // The first piece holds the complete report and only padding follows, so nothing but the length
  // can be the reason it is not read.
  capture.bytes(std::string_view(overlong).substr(0, 1000));
  capture.bytes(std::string_view(overlong).substr(1000));
  capture.bytes("\n\n");
  EXPECT_FALSE(capture.log().input_tokens);
  capture.bytes(usage_line(80, 1) + "\n\n");
  EXPECT_EQ(capture.log().input_tokens, 1u);
}

TEST(CaptureStream, EventDataBeyondItsLimitLeavesThePayloadOut) {
  // Two lines bring the event's data to 2,000,001 bytes (the joining line
  // feed included); a third payload joins only while payload and data stay
  // within the limit, the line feed before it not counted.
  std::string first = R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
  // Padding after the JSON keeps it valid. These lines, 1,000,006 bytes each with their prefix,
  // must also fit within kMaxStreamLine, or they would be dropped before the event limit came into
  // play.
  first.resize(1'000'000, ' ');
  const std::string second(1'000'000, ' ');
  // What is left after 1,000,000 + 1 + 1,000,000 bytes. A third payload of exactly this size still
  // joins, although its own line feed takes the data one byte over kMaxEventData.
  const std::size_t room = kMaxEventData - 2'000'001;

  const auto capture_with_third = [&](std::size_t third_size) {
    Capture capture = routed_capture(Protocol::ChatCompletions, true);
    capture.bytes("data: " + first + "\n");
    capture.bytes("data: " + second + "\n");
    // The letters are not JSON, so the result tells whether this payload was joined: a token count
    // means it was left out, no count means it spoiled the event.
    capture.bytes("data: " + std::string(third_size, 'x') + "\n\n");
    return capture.log().input_tokens;
  };
  // Left out: the event is still JSON and is read.
  EXPECT_EQ(capture_with_third(room + 1), 1u);
  // Joined: the event is no longer JSON.
  EXPECT_FALSE(capture_with_third(room));
}

// The captures are all set to ChatCompletions, yet events shaped for the other protocols are
// recognised too: errors and first content go by the event's form. A null error is no error and
// empty text is no content, while tool calls and their partial arguments do count as content.
TEST(CaptureStream, ErrorsAndFirstContent) {
  struct Case {
    const char* event;
    std::string error;
    bool content;
  };
  const Case cases[] = {
      {R"({"error":{"message":"overloaded"}})", std::string(kUpstreamApiError), false},
      {R"({"error":null,"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", "", true},
      {R"({"type":"error","error":{"type":"overloaded_error"}})", std::string(kUpstreamApiError),
       false},
      {R"({"type":"response.failed","response":{"status":"failed"}})",
       std::string(kUpstreamResponseFailed), false},
      {R"({"type":"response.function_call_arguments.delta","delta":"{"})", "", true},
      {R"({"type":"content_block_delta","delta":{"partial_json":"{\"a\""}})", "", true},
      {R"({"type":"content_block_delta","delta":{"text":""}})", "", false},
      {R"({"choices":[{"delta":{"content":""}}]})", "", false},
  };
  for (const Case& c : cases) {
    Capture capture = routed_capture(Protocol::ChatCompletions, true);
    capture.bytes(std::string("data: ") + c.event + "\n\n");
    EXPECT_EQ(capture.log().error, c.error) << c.event;
    EXPECT_EQ(capture.log().first_content_ms.has_value(), c.content) << c.event;
  }
}

// After the first content most events are skipped unparsed; every event that
// may still change the record is read, however its text is spelled.
TEST(CaptureStream, OutcomesAfterTheFirstContentAreStillRead) {
  struct Case {
    const char* event;
    std::string error;
    bool done;
    std::optional<std::uint64_t> input;
  };
  // Spaces before a colon are valid JSON, so a plain search for the usual spelling of a member
  // would miss those cases. An upstream error leaves the stream open, whereas a failed response
  // also completes it.
  const Case cases[] = {
      {R"({"choices":[{"index":0,"delta":{"content":"more"},"finish_reason":null}],"usage":null})",
       "",
       false,
       {}},
      {R"({"choices":[{"index":0,"delta":{},"finish_reason" : "stop"}]})", "", true, {}},
      {R"({"choices":[],"usage" :{"prompt_tokens":7,"completion_tokens":2}})", "", false, 7},
      {R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})", "", false, 5},
      {R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "", true, {}},
      {R"({"error":{"message":"overloaded"}})", std::string(kUpstreamApiError), false, {}},
      {R"({"type":"response.failed","response":{"status":"failed"}})",
       std::string(kUpstreamResponseFailed),
       true,
       {}},
      {R"({"type":"message_stop"})", "", true, {}},
  };
  for (const Case& c : cases) {
    Capture capture = routed_capture(Protocol::ChatCompletions, true);
    capture.bytes(
        "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}],"
        "\"usage\":null}\n\n");
    // Without this the event under test could be the first content itself and would not meet the
    // skipping at all.
    ASSERT_TRUE(capture.log().first_content_ms);
    capture.bytes(std::string("data: ") + c.event + "\n\n");
    EXPECT_EQ(capture.log().error, c.error) << c.event;
    EXPECT_EQ(capture.done(), c.done) << c.event;
    EXPECT_EQ(capture.log().input_tokens, c.input) << c.event;
  }
}

}  // namespace
}  // namespace vantrel::traffic
