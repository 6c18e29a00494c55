/*
 * Checks two ways of reading an upstream stream for debugging: DebugProgress, which turns chunks
 * into small text and reasoning records as they arrive, and collect_debug_stream, which folds a
 * complete stream into one response body. The progress tests compare the records as JSON, with one
 * extractor per stream because it keeps unfinished frames between pushes. The collection tests
 * compare bodies after replacing values that change on every run, and check the messages of
 * streams that cannot be collected.
 */
#include "protocol/stream/debug_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "stream_test_support.hpp"

namespace vantrel::protocol::stream {
namespace {

using namespace test_support;

// Flattens either outcome of a push into one string, so a table row can state records or an error
// in the same column. A chunk that yields nothing gives "[]".
std::string progress(DebugProgress& extractor, std::string_view chunk, Protocol protocol) {
  auto got = extractor.push(chunk, protocol);
  if (!got) return "error: " + got.error().message();
  bj::array all;
  for (bj::object& o : *got) all.push_back(std::move(o));
  return json::write(all);
}

TEST(DebugProgress, TextAndReasoningPerProtocol) {
  struct Case {
    Protocol protocol;
    std::string_view chunk;
    std::string_view expected;
  };
  // Reasoning is reported only as a flag: its text is left blank, so "think" never shows up in a
  // record. A refusal counts as ordinary text, while tool call arguments give no record. In the
  // last row the valid delta "lost" comes before a broken frame in the same chunk, and the push
  // returns only the error.
  const Case cases[] = {
      {Protocol::ChatCompletions, "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
       R"([{"reasoning":false,"text":"Hi"}])"},
      {Protocol::ChatCompletions,
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"}}]}\n\n",
       R"([{"reasoning":true,"text":""}])"},
      {Protocol::ChatCompletions, "data: {\"choices\":[{\"delta\":{\"reasoning\":\"think\"}}]}\n\n",
       R"([{"reasoning":true,"text":""}])"},
      // An empty "reasoning_content" decides even when "reasoning" has text.
      {Protocol::ChatCompletions,
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\",\"reasoning\":\"think\"}}]}\n\n",
       "[]"},
      {Protocol::ChatCompletions, "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
       "[]"},
      {Protocol::ChatCompletions, "data: [DONE]\n\n", "[]"},
      {Protocol::Messages,
       "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
       "\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n",
       R"([{"reasoning":true,"text":""}])"},
      {Protocol::Messages,
       "data: "
       "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
       "data: "
       "{\"type\":\"content_block_start\",\"content_block\":{\"type\":\"text\",\"text\":\"b\"}}"
       "\n\n",
       R"([{"reasoning":false,"text":"a"},{"reasoning":false,"text":"b"}])"},
      {Protocol::Responses,
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n"
       "data: {\"type\":\"response.refusal.delta\",\"delta\":\"no\"}\n\n"
       "data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"{}\"}\n\n"
       "data: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"hm\"}\n\n",
       R"([{"reasoning":false,"text":"x"},{"reasoning":false,"text":"no"},{"reasoning":true,"text":""}])"},
      {Protocol::ChatCompletions,
       "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}\n\ndata: oops\n\n",
       "error: invalid JSON"},
  };
  for (const Case& c : cases) {
    // A new extractor per row keeps the broken last row and any leftover bytes from affecting
    // other rows.
    DebugProgress extractor;
    // A prefix match lets the error row ignore whatever detail follows "invalid JSON".
    EXPECT_THAT(progress(extractor, c.chunk, c.protocol),
                ::testing::StartsWith(std::string(c.expected)))
        << c.chunk;
  }
}

TEST(DebugProgress, FramesSplitAcrossChunks) {
  DebugProgress extractor;
  // The first piece stops inside a JSON string, so it gives no record and no error. The extractor
  // holds it until the second piece brings the blank line, then reports "He" and "llo" as a single
  // "Hello".
  EXPECT_EQ(progress(extractor, "data: {\"choices\":[{\"delta\":{\"content\":\"He",
                     Protocol::ChatCompletions),
            "[]");
  EXPECT_EQ(progress(extractor, "llo\"}}]}\n\n", Protocol::ChatCompletions),
            R"([{"reasoning":false,"text":"Hello"}])");
}

// Replaces the fresh id and creation time of a collected body so that it can
// be compared whole.
std::string normalised(bj::value body) {
  bj::object& o = body.get_object();
  EXPECT_TRUE(o["id"].get_string().starts_with("resp_"));
  o["id"] = "ID";
  // The checks matter because indexing a missing key would insert it: a Messages body has neither
  // time field and would gain one that the expected text lacks.
  if (o.contains("created")) o["created"] = 0;
  if (o.contains("created_at")) o["created_at"] = 0;
  return json::write(body);
}

TEST(CollectDebugStream, ChatStreamBecomesOneCompletion) {
  // The usage frame comes after the finish reason and has an empty choices array, so collection
  // has to continue past the finish reason to pick it up.
  const std::string stream =
      "data: "
      "{\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}"
      "}]}\n\n"
      "data: {\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"One, \"}}]}\n\n"
      "data: {\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"two, \"}}]}\n\n"
      "data: {\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"three.\"}}]}\n\n"
      "data: "
      "{\"id\":\"up\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"id\":\"up\",\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":4,"
      "\"prompt_tokens_details\":{\"cached_tokens\":8}}}\n\n"
      "data: [DONE]\n\n";
  auto body = collect_debug_stream(stream, Protocol::ChatCompletions, "debug-model");
  ASSERT_TRUE(body) << body.error().message();
  // The three text pieces are joined, the empty first one adding nothing. The model is the
  // argument passed in, and the id is a fresh one instead of the upstream's "up". Total tokens are
  // 12 + 4 = 16; the 8 cached tokens are part of the prompt count and are not added again.
  EXPECT_EQ(
      normalised(*body),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"One, two, three.","role":"assistant"}}],)"
      R"("created":0,"id":"ID","model":"debug-model","object":"chat.completion",)"
      R"("usage":{"completion_tokens":4,"prompt_tokens":12,"prompt_tokens_details":{"cached_tokens":8},"total_tokens":16}})");
}

TEST(CollectDebugStream, RecordedStreamsOfEachProtocol) {
  // Each result keeps the protocol of its upstream, so the same tool call looks different: here
  // its input is a parsed JSON object, while the Responses body below carries the arguments as a
  // string.
  auto messages = collect_debug_stream(fixture("messages_upstream.sse"), Protocol::Messages, "m");
  ASSERT_TRUE(messages) << messages.error().message();
  EXPECT_EQ(
      normalised(*messages),
      R"({"content":[{"text":"Hello wörld","type":"text"},{"id":"call_1","input":{"city":"Paris"},"name":"get_weather","type":"tool_use"}],)"
      R"("id":"ID","model":"m","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
      R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":2,"input_tokens":8,"output_tokens":5}})");

  auto responses =
      collect_debug_stream(fixture("responses_upstream.sse"), Protocol::Responses, "r");
  ASSERT_TRUE(responses) << responses.error().message();
  // Only chosen fragments are compared here, so other fields of the Responses body can change
  // without failing this test.
  const std::string text = normalised(*responses);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("status":"completed")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("text":"Hello wörld")"));
  EXPECT_THAT(text,
              ::testing::HasSubstr(R"("arguments":"{\"city\":\"Paris\"}","call_id":"call_1")"));
}

TEST(CollectDebugStream, Failures) {
  struct Case {
    std::string stream;
    std::string message;
  };
  // The first two rows differ in what is missing: one has "[DONE]" but no finish reason, the other
  // has a finish reason but stops in the middle of a later frame. Byte 0xFF cannot occur in UTF-8
  // and sits right after the six bytes of "data: ", hence index 6. In the last row a single choice
  // is refused because its index is 2, even though no other choice was sent.
  const Case cases[] = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\ndata: [DONE]\n\n",
       "Upstream stream ended before a completion event"},
      {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: {\"choi",
       "Upstream stream ended inside an SSE frame"},
      {"data: \xFF\n\n", "invalid utf-8 sequence of 1 bytes from index 6"},
      {"data: {\"choices\":[{\"index\":2}]}\n\n", "Multiple upstream choices cannot be converted"},
  };
  for (const Case& c : cases) {
    auto body = collect_debug_stream(c.stream, Protocol::ChatCompletions, "m");
    // Ends the test if a body was produced, so error() is not called on a successful result.
    ASSERT_FALSE(body) << c.message;
    // Messages must match in full here, unlike the prefix match used for progress errors.
    EXPECT_EQ(body.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vantrel::protocol::stream
