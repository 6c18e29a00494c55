/*
 * Feeds upstream event streams in three protocols through the converter and checks the text that
 * each client protocol receives. Some tests drive the converter by hand through a Harness: open()
 * for the opening events, push() for body bytes, then end() or interrupt() when the body stops.
 * Others pull from a ClientStream with next() over a scripted source, whose shared counter shows
 * how many items were read. A failure must end the client's stream with one error event and reach
 * the observer once, while a successful stream leaves the observer uncalled.
 */
#include "protocol/stream/converted_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "stream_test_support.hpp"

namespace vantrel::protocol::stream {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The message an error event carries, read from its payload.
std::string error_message(const std::string& payload, Protocol client) {
  auto value = json::parse(payload);
  if (!value) return "<not JSON>";
  // A Responses client gets its error nested inside the response object; the other two carry it at
  // the top level.
  const char* pointer =
      client == Protocol::Responses ? "/response/error/message" : "/error/message";
  boost::system::error_code ec;
  // With an error code passed in, a missing path gives a null pointer instead of an exception, so
  // a payload of the wrong shape turns into placeholder text that fails the caller's prefix check
  // with a readable message.
  const bj::value* message = value->find_pointer(pointer, ec);
  return message && message->is_string() ? std::string(message->get_string()) : "<no message>";
}

// These strings label failed expectations and also form the fixture file names, so changing one
// means renaming its recorded files.
const char* name(Protocol p) {
  switch (p) {
    case Protocol::ChatCompletions:
      return "chat";
    case Protocol::Responses:
      return "responses";
    case Protocol::Messages:
      return "messages";
  }
  return "?";
}

std::string upstream_fixture(Protocol p) {
  return fixture(std::string(name(p)) + "_upstream.sse");
}
// One expected file per client protocol serves every upstream, which is what makes the output
// independent of where the answer came from.
std::string client_fixture(Protocol p) {
  return fixture(std::string(name(p)) + "_client.expected");
}

constexpr Protocol kAll[] = {Protocol::ChatCompletions, Protocol::Responses, Protocol::Messages};

// The same answer (three text deltas, one tool call whose arguments arrive in
// three pieces, usage) recorded from each upstream protocol gives each client
// the same bytes, whatever the upstream chunk sizes.
TEST(ConvertedStream, RecordedUpstreamsGiveExactClientBytes) {
  for (Protocol upstream : kAll) {
    const std::string recorded = upstream_fixture(upstream);
    for (Protocol client : kAll) {
      const std::string expected = client_fixture(client);
      // Size 1 cuts through every line and frame ending, 7 and 64 put the cuts at uneven places,
      // and the full size delivers all frames in a single push.
      for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{64}, recorded.size()}) {
        Harness h(upstream, client);
        std::string out = h.feed(recorded, size);
        out += h.stream.end();
        EXPECT_EQ(out, expected) << name(upstream) << " -> " << name(client) << " in chunks of "
                                 << size;
        EXPECT_TRUE(h.stream.done());
        EXPECT_EQ(h.observed, 0);
      }
    }
  }
}

// Events leave as soon as the upstream frame that causes them is complete:
// fed byte by byte, output appears only on the byte that ends a frame.
TEST(ConvertedStream, EmitsEachFrameAsItCompletes) {
  for (Protocol upstream : kAll) {
    const std::string recorded = upstream_fixture(upstream);
    for (Protocol client : kAll) {
      Harness h(upstream, client);
      std::string out = h.stream.open();
      std::size_t writes = 0;
      for (std::size_t i = 0; i < recorded.size(); ++i) {
        const std::string piece = h.stream.push(std::string_view(recorded).substr(i, 1));
        if (piece.empty()) continue;
        ++writes;
        // The range covers the byte just pushed and the one before it, so output is accepted only
        // when the pair is the blank line that closes a frame. It relies on the first byte
        // producing nothing, since i - 1 would wrap around at i = 0.
        ASSERT_TRUE(recorded.compare(i - 1, 2, "\n\n") == 0)
            << name(upstream) << " -> " << name(client) << " wrote before a frame ended at byte "
            << i;
        out += piece;
      }
      // end() is not called here, so the recorded frames alone must produce the complete client
      // text, closing events included.
      EXPECT_EQ(out, client_fixture(client));
      EXPECT_GT(writes, 6u);
    }
  }
}

TEST(ConvertedStream, OpeningEventsComeFirstBeforeTheUpstreamIsRead) {
  // The source is moved into the stream, so the test keeps its own handle on the counter to see
  // how many items have been pulled.
  auto taken = std::make_shared<std::size_t>(0);
  ClientStream stream = converted_stream_observed(
      std::make_unique<ScriptedSource>(
          std::vector<Item>{chunk(upstream_fixture(Protocol::Messages)), end_of_body()}, taken),
      Protocol::Messages, Protocol::ChatCompletions, "claude-x", {}, nullptr);
  std::optional<std::string> first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*taken, 0u);
  auto value = json::parse(lines_with(*first, "data: ").at(0));
  ASSERT_TRUE(value);
  const bj::object& chunk = value->get_object();
  EXPECT_EQ(chunk.at("model"), "claude-x");
  EXPECT_TRUE(chunk.at("id").get_string().starts_with("resp_"));
  // The prefix takes 5 characters, which leaves 32 for the generated part. The same prefix is used
  // although this client speaks chat completions.
  EXPECT_EQ(chunk.at("id").get_string().size(), 37u);

  // The whole recorded answer arrives in one upstream chunk and leaves as
  // one client chunk; message_stop finishes the stream, so the end of the
  // body is never read.
  std::optional<std::string> second = stream.next();
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, HasSubstr("data: [DONE]\n\n"));
  EXPECT_FALSE(stream.next());
  EXPECT_EQ(*taken, 1u);
}

TEST(ConvertedStream, StopsReadingOnceFinished) {
  // A "[DONE]" after "message_stop" and anything later stay unread.
  const std::string answer =
      "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n";
  auto taken = std::make_shared<std::size_t>(0);
  ClientStream stream = converted_stream_observed(
      std::make_unique<ScriptedSource>(
          std::vector<Item>{chunk(answer), chunk("event: message_stop\ndata: {}\n\n"),
                            chunk("data: [DONE]\n\n"), chunk("data: {\"garbage\"\n\n")},
          taken),
      Protocol::Messages, Protocol::Responses, "m", {}, nullptr);
  std::vector<std::string> chunks;
  while (auto next = stream.next()) chunks.push_back(*next);
  // Only the first two of the four items are read. The stop reason in the first gives the client
  // nothing by itself, so the same next() call goes on to message_stop, which finishes the stream.
  EXPECT_EQ(*taken, 2u);
  ASSERT_EQ(chunks.size(), 2u);  // the opening events, then the closing ones
  EXPECT_EQ(lines_with(chunks.back(), "event: ").back(), "response.completed");
}

// One failure case: what the upstream sends (scripted items), the message
// of the error event, and whether events of earlier chunks reach the client.
struct FailureCase {
  const char* what;
  Protocol upstream;
  std::vector<Item> items;
  // Compared as a prefix, so a case may leave out trailing detail such as the parser's own
  // wording.
  std::string message;
  std::size_t delivered_text;  // text deltas the client got before the error
};

// The text is pasted into the JSON unescaped, so callers must pass text without quotes,
// backslashes or control characters.
std::string chat_delta(std::string_view text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(text) +
         "\"}}]}\n\n";
}

std::vector<FailureCase> failure_cases() {
  const std::string finish =
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  // Each item list must stop at the item that triggers the failure, because the test expects every
  // item to be read. Text counts show what survives: in the bad frame case "a" came in an earlier
  // chunk and is delivered, while "b" shares its chunk with the broken frame and is lost, giving
  // 1. The oversized frame has no closing blank line, so the limit has to act on unfinished data
  // too. In the UTF-8 case the bad byte follows the six bytes of "data: ", hence index 6, counted
  // without the earlier chunk.
  return {
      {"transport error after deltas",
       Protocol::ChatCompletions,
       {chunk(chat_delta("a")), chunk(chat_delta("b")), transport_error()},
       "Upstream connection interrupted",
       2},
      {"[DONE] before a finish reason",
       Protocol::ChatCompletions,
       {chunk(chat_delta("a")), chunk("data: [DONE]\n\n")},
       "Upstream stream ended before a completion event",
       1},
      {"body ends before a finish reason",
       Protocol::ChatCompletions,
       {chunk(chat_delta("a")), end_of_body()},
       "Upstream stream ended before a completion event",
       1},
      {"body ends inside a frame",
       Protocol::ChatCompletions,
       {chunk(chat_delta("a") + finish + "data: [DO"), end_of_body()},
       "Upstream stream ended inside an SSE frame",
       1},
      {"a bad frame drops its chunk's earlier events",
       Protocol::ChatCompletions,
       {chunk(chat_delta("a")), chunk(chat_delta("b") + "data: {not json}\n\n")},
       "invalid JSON",
       1},
      {"unsupported event after a valid delta in one chunk",
       Protocol::Messages,
       {chunk("event: content_block_delta\ndata: "
              "{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"),
        chunk("event: content_block_delta\ndata: "
              "{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\n\n"
              "event: mystery\ndata: {}\n\n")},
       "Unsupported upstream stream event: mystery",
       1},
      {"error member",
       Protocol::Responses,
       {chunk(
           "data: {\"type\":\"error\",\"error\":{\"message\":\"overloaded\",\"code\":529}}\n\n")},
       "Upstream stream error: {\"code\":529,\"message\":\"overloaded\"}",
       0},
      {"frame over 2 MiB",
       Protocol::ChatCompletions,
       {chunk(chat_delta("a")), chunk("data: " + std::string(kMaxSseFrameBytes, 'x'))},
       "Upstream SSE frame is too large",
       1},
      {"invalid UTF-8",
       Protocol::ChatCompletions,
       {chunk(chat_delta("a")), chunk("data: \xC3\x28\n\n")},
       "invalid utf-8 sequence of 1 bytes from index 6",
       1},
      {"tool arguments that never become JSON",
       Protocol::ChatCompletions,
       {chunk(
            "data: "
            "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c\",\"function\":{\"name\":\"f\","
            "\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n\n"),
        chunk(finish), end_of_body()},
       "Upstream returned incomplete or invalid tool arguments",
       0},
  };
}

TEST(ConvertedStream, EveryFailureEndsWithOneErrorEventAndOneObserverCall) {
  for (const FailureCase& c : failure_cases()) {
    for (Protocol client : kAll) {
      // These cases are about conversion, so a client speaking the upstream's own protocol is left
      // out.
      if (client == c.upstream) continue;
      SCOPED_TRACE(std::string(c.what) + " -> " + name(client));
      auto taken = std::make_shared<std::size_t>(0);
      // Declared before the stream because the observer lambda holds a reference to it and the
      // stream must not outlive it.
      int observed = 0;
      ClientStream stream(std::make_unique<ScriptedSource>(c.items, taken),
                          ConvertedStream(make_bridge(c.upstream, client), [&] { ++observed; }));
      std::vector<std::string> chunks;
      while (auto next = stream.next()) chunks.push_back(*next);
      const std::string all = [&] {
        std::string s;
        for (const auto& piece : chunks) s += piece;
        return s;
      }();

      EXPECT_EQ(observed, 1);
      // Reading stops exactly at the failing item. For the unfinished tool arguments that item is
      // the end of the body, so the finish reason before it does not yet raise the error.
      EXPECT_EQ(*taken, c.items.size());
      // At least the opening events and the error chunk; without this check a stream made of the
      // error alone would pass.
      ASSERT_GE(chunks.size(), 2u);
      const std::string& last = chunks.back();
      const std::vector<std::string> payloads = lines_with(last, "data: ");
      ASSERT_EQ(payloads.size(), 1u) << last;  // the error chunk holds the error event alone
      EXPECT_THAT(error_message(payloads[0], client), StartsWith(c.message));
      EXPECT_THAT(all, Not(HasSubstr("[DONE]")));

      std::size_t deltas = 0;
      for (const std::string& payload : lines_with(all, "data: ")) {
        // Each client protocol spells a text delta with a different key: "content" for chat,
        // "delta" for Responses and "text" for Messages. The match is on serialised text, so it
        // depends on compact JSON without spaces after the colons. Joining the tests with "or"
        // counts a payload once at most.
        if (payload.find("\"content\":\"a\"") != std::string::npos ||
            payload.find("\"delta\":\"a\"") != std::string::npos ||
            payload.find("\"text\":\"a\"") != std::string::npos ||
            payload.find("\"content\":\"b\"") != std::string::npos ||
            payload.find("\"delta\":\"b\"") != std::string::npos ||
            payload.find("\"text\":\"b\"") != std::string::npos) {
          ++deltas;
        }
      }
      EXPECT_EQ(deltas, c.delivered_text);
      // The error takes the client's own form: a bare error object for chat, an "error" event for
      // Messages and "response.failed" for Responses.
      switch (client) {
        case Protocol::ChatCompletions:
          EXPECT_THAT(payloads[0], StartsWith("{\"error\":{\"code\":\"protocol_error\""));
          break;
        case Protocol::Messages:
          EXPECT_EQ(lines_with(last, "event: "), std::vector<std::string>{"error"});
          break;
        case Protocol::Responses:
          EXPECT_EQ(lines_with(last, "event: "), std::vector<std::string>{"response.failed"});
          break;
      }
    }
  }
}

// Builds a text delta whose JSON is exactly data_length bytes long; the "data: " prefix and the
// blank line are extra. The fixed parts take 43 + 5 = 48 bytes, so a smaller length would wrap the
// unsigned subtraction and ask for a huge string.
std::string chat_content_frame(std::size_t data_length) {
  const std::string head = "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
  const std::string tail = "\"}}]}";
  return "data: " + head + std::string(data_length - head.size() - tail.size(), 'x') + tail +
         "\n\n";
}

// Frame data may total exactly 16 MiB ("[DONE]" counted); one more byte in a
// later frame fails, whatever that frame holds.
TEST(ConvertedStream, SixteenMebibyteLimit) {
  const std::string finish =
      "{\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}";
  // The finish frame's JSON is 59 bytes and "[DONE]" is 6, so 65 bytes are reserved and the
  // content frames fill the rest.
  const std::size_t fixed = finish.size() + std::string_view("[DONE]").size();
  for (std::size_t extra : {0u, 1u}) {
    Harness h(Protocol::ChatCompletions, Protocol::Messages);
    std::string out = h.stream.open();
    std::size_t remaining = kMaxConvertedBytes - fixed + extra;
    while (remaining > 0) {
      // Two million bytes stays below the 2 MiB limit on a single frame, so only the total can
      // fail. For extra = 0 the 16,777,151 remaining bytes become eight full frames and one of
      // 777,151.
      const std::size_t size = std::min<std::size_t>(remaining, 2'000'000);
      // Guards the 48-byte minimum of chat_content_frame, should the constants change and leave a
      // tiny last piece.
      ASSERT_GE(size, 60u);
      EXPECT_THAT(h.stream.push(chat_content_frame(size)), HasSubstr("content_block_delta"));
      remaining -= size;
    }
    out.clear();  // only the end matters from here
    out += h.stream.push("data: " + finish + "\n\n");
    out += h.stream.push("data: [DONE]\n\n");
    EXPECT_TRUE(h.stream.done());
    // The frame that crosses the limit is still added to the total. With extra = 1 the count is
    // 16,777,211 after the finish frame, within the limit, and "[DONE]" takes it to 16,777,217, so
    // the error appears on the last push.
    EXPECT_EQ(h.stream.bridge().total_bytes, kMaxConvertedBytes + extra);
    if (extra == 0) {
      EXPECT_EQ(h.observed, 0);
      EXPECT_EQ(lines_with(out, "event: ").back(), "message_stop");
    } else {
      EXPECT_EQ(h.observed, 1);
      EXPECT_EQ(lines_with(out, "event: "), std::vector<std::string>{"error"});
      EXPECT_THAT(out, HasSubstr("\"message\":\"Converted response exceeds the 16 MiB limit\""));
    }
  }
}

TEST(ConvertedStream, NothingAfterDone) {
  Harness h(Protocol::ChatCompletions, Protocol::Responses);
  h.stream.open();
  // interrupt() finishes the stream with its error event; from then on each call must return an
  // empty string and leave the observer count at 1.
  EXPECT_THAT(h.stream.interrupt(), HasSubstr("Upstream connection interrupted"));
  EXPECT_EQ(h.stream.push(chat_delta("late")), "");
  EXPECT_EQ(h.stream.interrupt(), "");
  EXPECT_EQ(h.stream.end(), "");
  EXPECT_EQ(h.observed, 1);
}

TEST(ConvertedStream, UpstreamEndingWithoutDoneClosesNormally) {
  // A complete answer whose body just ends, with stray line feeds.
  const std::string answer =
      chat_delta("hi") +
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n\n\n";
  Harness h(Protocol::ChatCompletions, Protocol::Messages);
  std::string out = h.feed(answer, answer.size());
  // A finish reason alone does not close a chat stream, since usage or "[DONE]" may still follow.
  // end() accepts the missing "[DONE]" because a finish reason was seen, and the surplus line
  // feeds must not count as a frame cut short.
  EXPECT_FALSE(h.stream.done());
  out += h.stream.end();
  EXPECT_TRUE(h.stream.done());
  EXPECT_EQ(h.observed, 0);
  EXPECT_EQ(lines_with(out, "event: ").back(), "message_stop");
}

}  // namespace
}  // namespace vantrel::protocol::stream
