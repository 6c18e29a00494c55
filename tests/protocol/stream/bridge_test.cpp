/*
 * Feeds upstream stream frames to a Bridge and checks both the events written for the client and
 * the state left behind. Each frame is read according to the upstream protocol, updates the
 * bridge's Completion and its map from upstream keys to output positions, and yields the client's
 * bytes or an error. Most tests go through run(), which can hand the bridge back for inspection;
 * others call begin, text, tool, error and finish directly, and one pushes raw bytes through a
 * whole stream. The exact expectations rely on the fixed id, clock and model of the test bridges.
 */
#include "protocol/stream/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "stream_test_support.hpp"

namespace vantrel::protocol::stream {
namespace {

using namespace test_support;
using response::Output;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The event name and the payload of one stream event. chat() and resp() leave the name empty,
// since their payload tells what it is; msg() puts the type in the name alone.
struct Frame {
  std::string event;
  std::string data;
};

// Feeds frames to a bridge until one fails; keeps the client bytes and the
// first error message.
struct Outcome {
  // Holds the output of the frames before a failed one; the failing frame returns an error in
  // place of bytes.
  std::string out;
  std::optional<std::string> error;
};

// Calls neither begin() nor finish(), so the opening events are missing from the output unless the
// test adds them itself. After an error the remaining frames are not fed, and the bridge stays as
// the failure left it.
Outcome run(Bridge& bridge, const std::vector<Frame>& frames) {
  Outcome r;
  for (const Frame& f : frames) {
    auto got = bridge.frame(f.event, f.data);
    if (!got) {
      r.error = got.error().message();
      return r;
    }
    r.out += *got;
  }
  return r;
}

Outcome run(Protocol upstream, Protocol client, const std::vector<Frame>& frames,
            Bridge* keep = nullptr) {
  Bridge bridge = make_bridge(upstream, client);
  Outcome r = run(bridge, frames);
  // Moved out after the run, and on failure too, so a test can look at the completion and the keys
  // afterwards. The target must be an existing bridge, which is what placeholder() supplies.
  if (keep) *keep = std::move(bridge);
  return r;
}

// Written as "key=position" in the order in which the map is iterated. ElementsAre compares in
// order, so the expected lists have to follow that order.
std::vector<std::string> keys(const Bridge& bridge) {
  std::vector<std::string> out;
  for (const auto& [key, position] : bridge.indexes)
    out.push_back(key + "=" + std::to_string(position));
  return out;
}

// The text outputs and tool calls of a completion, as "text:..." and
// "tool:id/name/arguments", in position order.
std::vector<std::string> outputs(const Bridge& bridge) {
  std::vector<std::string> out;
  for (const Output& o : bridge.completion.outputs) {
    // text() and tool_call() give a null pointer when the output is of the other kind, so each
    // output adds at most one of the two forms.
    if (const Output::Text* t = o.text()) out.push_back("text:" + t->text);
    if (const Output::ToolCall* c = o.tool_call())
      out.push_back("tool:" + c->id + "/" + c->name + "/" + c->arguments);
  }
  return out;
}

// The text is pasted between the brackets as it stands, so several choices separated by commas can
// be passed in one string, as the multiple-choice case does.
Frame chat(std::string choice_json) {
  return {"", "{\"choices\":[" + choice_json + "]}"};
}
// The payload carries no "type" member, which forces the reader to take the type from the event
// name.
Frame msg(std::string type, std::string body) {
  return {type, "{" + body + "}"};
}
// The comma is added just when there is a body, so that resp("x", "") gives the valid
// {"type":"x"}.
Frame resp(std::string type, std::string body) {
  return {"", "{\"type\":\"" + type + "\"" + (body.empty() ? "" : "," + body) + "}"};
}
// The end marker is not JSON and has to be recognised before parsing. When it arrives before a
// finish was seen, the stream counts as broken off.
const Frame kDone{"", "[DONE]"};
const Frame kChatStop = chat(R"({"index":0,"delta":{},"finish_reason":"stop"})");

// Something for run() to move the real bridge into. Its protocols have no effect on the test, as
// the whole object is replaced.
Bridge placeholder() {
  return make_bridge(Protocol::ChatCompletions, Protocol::ChatCompletions);
}

TEST(ChatReader, ReadsContentRefusalToolsUsageAndFinish) {
  Bridge b = placeholder();
  // The first call has no index and is taken as index 0, so the later piece with index 0 continues
  // it: "{" and "}" join to "{}". That piece arrives after call 1 was opened in the same frame,
  // which shows that pieces are matched by index and not by arrival.
  Outcome r = run(
      Protocol::ChatCompletions, Protocol::Messages,
      {
          chat(R"({"index":0,"delta":{"content":"ab","refusal":"cd"}})"),
          chat(R"({"delta":{"tool_calls":[{"id":"c0","function":{"name":"f","arguments":"{"}}]}})"),
          chat(
              R"({"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"g","arguments":"[]"}},
                                                  {"index":0,"function":{"arguments":"}"}}]}})"),
          chat(R"({"index":0,"delta":{},"finish_reason":"tool_calls"})"),
          chat(R"({"index":0,"delta":{},"finish_reason":"stop"})"),
          {"", R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})"},
          kDone,
      },
      &b);
  // The streamed message is evaluated just when the assertion fails, and then the optional is set,
  // so dereferencing it here is valid.
  ASSERT_FALSE(r.error) << *r.error;
  // Content and refusal text of one delta land in the same text output, in that order.
  EXPECT_THAT(outputs(b), ElementsAre("text:abcd", "tool:c0/f/{}", "tool:c1/g/[]"));
  EXPECT_THAT(keys(b), ElementsAre("text=0", "tool:0=1", "tool:1=2"));
  EXPECT_EQ(b.completion.finish, "stop");  // a later finish reason replaces an earlier one
  // Input, output and cached tokens. They arrive in a frame without choices, after the finish
  // reasons.
  EXPECT_EQ(b.completion.usage, (response::Usage{7, 3, 0}));
  EXPECT_TRUE(b.finished);
  // The client's final usage has to wait for that late frame; writing it at the finish reason
  // would have reported zeros.
  EXPECT_THAT(
      r.out,
      HasSubstr(
          R"("usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":7,"output_tokens":3})"));
}

TEST(ChatReader, Refusals) {
  struct Case {
    std::vector<Frame> frames;
    std::string message;
  };
  // The second row shows that [DONE] without a finish reason is an error, and the fourth that a
  // call's id may not change under the same index. In the fifth the arguments stop at "{", which
  // is found although the finish reason itself is fine. An error member fails even when it is an
  // empty object, and its content is quoted as compact JSON with sorted keys.
  const Case cases[] = {
      {{chat(R"({"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}})")},
       "Multiple upstream choices cannot be converted"},
      {{chat(R"({"index":0,"delta":{"content":"a"}})"), kDone},
       "Upstream stream ended before a completion event"},
      {{chat(R"({"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}})")},
       "Tool arguments arrived before an upstream call ID and name"},
      {{chat(R"({"delta":{"tool_calls":[{"id":"a","function":{"name":"f"}}]}})"),
        chat(R"({"delta":{"tool_calls":[{"id":"b","function":{"arguments":"{}"}}]}})")},
       "Upstream changed a tool call ID or name mid-stream"},
      {{chat(R"({"delta":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{"}}]}})"),
        kChatStop, kDone},
       "Upstream returned incomplete or invalid tool arguments"},
      {{{"", R"({"error":{},"choices":[]})"}}, "Upstream stream error: {}"},
      {{{"", R"({"error":{"z":1,"a":[true]}})"}}, R"(Upstream stream error: {"a":[true],"z":1})"},
  };
  // A new bridge is made for each row, so no state from one failure reaches the next.
  for (const Case& c : cases) {
    Outcome r = run(Protocol::ChatCompletions, Protocol::Responses, c.frames);
    ASSERT_TRUE(r.error) << c.message;
    EXPECT_EQ(*r.error, c.message);
  }
}

TEST(ChatReader, OddShapesAreReadAsMissingMembers) {
  // A null error, choices that are not an array, data that is not an
  // object, an index that is not an unsigned integer: none of them fail.
  Bridge b = placeholder();
  // Index -1 and index 0.0 have to count as missing and so as choice 0; taken as other choices
  // they would raise the multiple-choices error. A delta that is an array gives no text, but the
  // finish reason beside it is still read.
  Outcome r = run(Protocol::ChatCompletions, Protocol::ChatCompletions,
                  {{"", R"({"error":null,"choices":{}})"},
                   {"", "[1,2]"},
                   {"", "\"text\""},
                   chat(R"({"index":-1,"delta":{"content":"x"}})"),
                   chat(R"({"index":0.0,"delta":[],"finish_reason":"stop"})"),
                   kDone},
                  &b);
  ASSERT_FALSE(r.error) << *r.error;
  // The bare JSON string "text" is a payload of the wrong shape, not content, and leaves no
  // output.
  EXPECT_THAT(outputs(b), ElementsAre("text:x"));
}

TEST(ResponsesReader, FinalResponseIsReplayedWhenNothingWasStreamed) {
  // The output list opens with a reasoning item, which must be skipped without using up a number,
  // so that the message becomes final:0 and the call final:1.
  const std::string final_response =
      R"({"status":"completed","output":[{"type":"reasoning"},)"
      R"({"type":"message","content":[{"type":"output_text","text":"hi"}]},)"
      R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{\"x\":1}"}],)"
      R"("usage":{"input_tokens":4,"output_tokens":2}})";
  Bridge b = placeholder();
  Outcome r = run(Protocol::Responses, Protocol::Messages,
                  {resp("response.created", R"("response":{"status":"in_progress"})"),
                   resp("response.completed", R"("response":)" + final_response)},
                  &b);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_THAT(keys(b), ElementsAre("final:0=0", "final:1=1"));
  EXPECT_THAT(outputs(b), ElementsAre("text:hi", "tool:c1/f/{\"x\":1}"));
  // Blocks are left open until the end: the second starts before the first has stopped, and both
  // stops come just before message_delta. There is no message_start because run() does not call
  // begin().
  EXPECT_THAT(lines_with(r.out, "event: "),
              ElementsAre("content_block_start", "content_block_delta", "content_block_start",
                          "content_block_delta", "content_block_stop", "content_block_stop",
                          "message_delta", "message_stop"));
  EXPECT_TRUE(b.finished);
}

TEST(ResponsesReader, StreamedOutputsWinOverTheFinalResponse) {
  Bridge b = placeholder();
  // The final response repeats the answer with other text, "final". Appending it would give the
  // client the content twice, so from this event just the finish and the usage are taken. The two
  // reasoning events, one with an invented suffix, are passed over.
  Outcome r = run(
      Protocol::Responses, Protocol::ChatCompletions,
      {resp("response.output_text.delta", R"("content_index":0,"delta":"streamed")"),
       resp("response.reasoning_summary_text.delta", R"("delta":"ignored")"),
       resp("response.reasoning.anything.else", ""),
       resp(
           "response.completed",
           R"("response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
           R"("output":[{"type":"message","content":[{"type":"output_text","text":"final"}]}],)"
           R"("usage":{"input_tokens":9,"output_tokens":1}})")},
      &b);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_THAT(keys(b), ElementsAre("item:null:0=0"));  // no "output_index": keyed by null
  EXPECT_THAT(outputs(b), ElementsAre("text:streamed"));
  // A status of "incomplete" with the reason max_output_tokens is stored in the chat wording,
  // "length".
  EXPECT_EQ(b.completion.finish, "length");
  EXPECT_EQ(b.completion.usage, (response::Usage{9, 1, 0}));
  EXPECT_THAT(r.out, HasSubstr(R"("finish_reason":"length")"));
}

TEST(ResponsesReader, Refusals) {
  struct Case {
    Frame frame;
    std::string message;
  };
  // An object without a type reads as an empty type, hence the message that ends after the colon.
  // The "error" event fails by its type, even though its error member is null. A completed event
  // whose response has the status "failed" is a failure as well.
  const Case cases[] = {
      {resp("response.web_search_call.searching", ""),
       "Unsupported upstream stream event: response.web_search_call.searching"},
      {{"", "{}"}, "Unsupported upstream stream event: "},
      {resp("response.output_item.added", R"("item":{"type":"web_search_call"})"),
       "Unsupported upstream output item: web_search_call"},
      {resp("response.output_item.added", R"("item":{})"), "Unsupported upstream output item: "},
      {resp("response.failed", R"("response":{})"), "Upstream Responses stream failed"},
      {resp("error", R"("error":null,"message":"x")"), "Upstream Responses stream failed"},
      {resp("response.completed", R"("response":{"status":"failed"})"), "Upstream response failed"},
      {resp("response.completed", R"("response":{"status":"completed"})"),
       ""},  // completes: no failure
  };
  for (const Case& c : cases) {
    Outcome r = run(Protocol::Responses, Protocol::ChatCompletions, {c.frame});
    // An empty message marks the row that has to succeed, so that a bare completed response is
    // shown to be enough to end the stream.
    if (c.message.empty()) {
      EXPECT_FALSE(r.error) << *r.error;
      continue;
    }
    ASSERT_TRUE(r.error) << c.message;
    EXPECT_EQ(*r.error, c.message);
  }
}

TEST(ResponsesReader, FunctionCallArgumentsInPieces) {
  Bridge b = placeholder();
  // The opening item has empty arguments and the two deltas build {"a": and 1}. The done event
  // then repeats the whole string and must not be appended, or the result would be {"a":1}{"a":1}.
  Outcome r = run(
      Protocol::Responses, Protocol::ChatCompletions,
      {resp(
           "response.output_item.added",
           R"("output_index":0,"item":{"type":"function_call","call_id":"c","name":"f","arguments":""})"),
       resp("response.function_call_arguments.delta", R"("output_index":0,"delta":"{\"a\":")"),
       resp("response.function_call_arguments.delta", R"("output_index":0,"delta":"1}")"),
       resp("response.function_call_arguments.done", R"("output_index":0,"arguments":"{\"a\":1}")"),
       resp("response.completed", R"("response":{"status":"completed","output":[]})")},
      &b);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_THAT(outputs(b), ElementsAre("tool:c/f/{\"a\":1}"));
  // The upstream status says just "completed"; that a call was streamed turns the finish into
  // "tool_calls".
  EXPECT_THAT(r.out, HasSubstr(R"("finish_reason":"tool_calls")"));
}

TEST(MessagesReader, EventNamesStandInForMissingTypes) {
  Bridge b = placeholder();
  // The text block starts with "He" already in it, which has to be kept in front of the delta
  // "llo". The closing [DONE] comes after message_stop has finished the bridge and is ignored.
  Outcome r = run(
      Protocol::Messages, Protocol::ChatCompletions,
      {msg("message_start",
           R"("message":{"usage":{"input_tokens":3,"cache_read_input_tokens":1}})"),
       {"ping", "[]"},  // not an object: read as one holding only the type
       msg("content_block_start", R"("index":0,"content_block":{"type":"thinking","thinking":""})"),
       msg("content_block_delta",
           R"("index":0,"delta":{"type":"thinking_delta","thinking":"hmm"})"),
       msg("content_block_stop", R"("index":0)"),
       msg("content_block_start", R"("index":1,"content_block":{"type":"text","text":"He"})"),
       msg("content_block_delta", R"("index":1,"delta":{"type":"text_delta","text":"llo"})"),
       msg("content_block_stop", R"("index":1)"),
       msg("message_delta", R"("delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":2})"),
       msg("message_stop", ""),
       kDone},
      &b);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_THAT(outputs(b), ElementsAre("text:Hello"));
  // The key holds the upstream's block index and the value the output position. They differ here
  // because the thinking block at index 0 makes no output.
  EXPECT_THAT(keys(b), ElementsAre("block:1=0"));
  EXPECT_EQ(b.completion.finish, "length");
  // Put together from two events: message_start gives 3 fresh and 1 cached input tokens, 4 in all,
  // and message_delta adds the 2 output tokens without clearing them.
  EXPECT_EQ(b.completion.usage, (response::Usage{4, 2, 1}));
  EXPECT_THAT(r.out, Not(HasSubstr("hmm")));
}

TEST(MessagesReader, ToolUseInputs) {
  Bridge b = placeholder();
  // An empty start input has to be treated as a mere opening. If it were stored as arguments at
  // once, a following delta of "{}" would give "{}{}", which is not valid JSON.
  Outcome r = run(
      Protocol::Messages, Protocol::Messages,
      {msg("content_block_start",
           R"("index":0,"content_block":{"type":"tool_use","id":"a","name":"f","input":{}})"),
       msg("content_block_stop", R"("index":0)"),
       msg("content_block_start",
           R"("index":1,"content_block":{"type":"tool_use","id":"b","name":"g","input":{"z":1,"a":2}})"),
       msg("content_block_stop", R"("index":1)"),
       msg("message_delta", R"("delta":{"stop_reason":"tool_use"})"), msg("message_stop", "")},
      &b);
  ASSERT_FALSE(r.error) << *r.error;
  // No input deltas: "{}" at the block's stop. A non-empty start input:
  // its compact JSON, keys sorted.
  EXPECT_THAT(outputs(b), ElementsAre("tool:a/f/{}", "tool:b/g/{\"a\":2,\"z\":1}"));
}

TEST(MessagesReader, Refusals) {
  struct Case {
    std::vector<Frame> frames;
    std::string message;
  };
  // Unknown blocks, deltas and events are errors, not silently dropped content. The fourth row
  // reuses index 0 for tool input after text, and an output cannot change its kind. In the fifth,
  // message_delta brings usage but no stop_reason, so message_stop finds no finish.
  const Case cases[] = {
      {{msg("content_block_start", R"("index":0,"content_block":{"type":"image"})")},
       "Unsupported upstream stream block: image"},
      {{msg("content_block_delta", R"("index":0,"delta":{"type":"citations_delta"})")},
       "Unsupported upstream stream delta: citations_delta"},
      {{msg("mystery", "")}, "Unsupported upstream stream event: mystery"},
      {{msg("content_block_delta", R"("index":0,"delta":{"type":"text_delta","text":"a"})"),
        msg("content_block_delta",
            R"("index":0,"delta":{"type":"input_json_delta","partial_json":"{}"})")},
       "Conflicting upstream content indexes"},
      {{msg("message_delta", R"("usage":{"output_tokens":1})"), msg("message_stop", "")},
       "Upstream stream ended before a completion event"},
      {{msg("content_block_delta", R"("index":0,"delta":{"type":"text_delta","text":"a"})"), kDone},
       "Upstream stream ended before a completion event"},
  };
  for (const Case& c : cases) {
    Outcome r = run(Protocol::Messages, Protocol::ChatCompletions, c.frames);
    ASSERT_TRUE(r.error) << c.message;
    EXPECT_EQ(*r.error, c.message);
  }
}

TEST(Bridge, FramesAfterFinishAreIgnoredAndNotCounted) {
  Bridge b = make_bridge(Protocol::ChatCompletions, Protocol::Responses);
  Outcome r = run(b, {chat(R"({"delta":{"content":"x"},"finish_reason":"stop"})"), kDone});
  ASSERT_FALSE(r.error);
  // Taken after the bridge has finished, to be compared once one more frame was offered.
  const std::uint64_t counted = b.total_bytes;
  // This text would fail to parse, so an empty success shows that a finished bridge returns before
  // reading the payload.
  auto after = b.frame("", "not even json");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "");
  EXPECT_EQ(b.total_bytes, counted);
  // A finished bridge can be told to finish again without writing the closing events twice.
  auto again = b.finish();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
}

// A messages upstream with a text and two tool calls: the chat client sees
// tool-call ordinals 0 and 1, the others the output positions 1 and 2.
TEST(ClientEvents, ToolOrdinalsVersusPositions) {
  // No finish is sent, as just the opening and delta events matter here. The upstream block
  // indexes 0, 1 and 2 equal the output positions, so the chat ordinals are the ones that differ.
  const std::vector<Frame> frames = {
      msg("content_block_delta", R"("index":0,"delta":{"type":"text_delta","text":"t"})"),
      msg("content_block_start",
          R"("index":1,"content_block":{"type":"tool_use","id":"a","name":"f","input":{}})"),
      msg("content_block_delta",
          R"("index":1,"delta":{"type":"input_json_delta","partial_json":"{}"})"),
      msg("content_block_start",
          R"("index":2,"content_block":{"type":"tool_use","id":"b","name":"g","input":{}})"),
      msg("content_block_delta",
          R"("index":2,"delta":{"type":"input_json_delta","partial_json":"[]"})"),
  };
  Outcome chat_run = run(Protocol::Messages, Protocol::ChatCompletions, frames);
  ASSERT_FALSE(chat_run.error);
  std::vector<std::string> data = lines_with(chat_run.out, "data: ");
  // One line for each frame, so data[1] to data[4] are the opening and the argument piece of the
  // first call, then those of the second.
  ASSERT_EQ(data.size(), 5u);
  EXPECT_THAT(
      data[1],
      HasSubstr(
          R"("tool_calls":[{"function":{"arguments":"","name":"f"},"id":"a","index":0,"type":"function"}])"));
  // Later pieces name their call by the ordinal alone; id and function name went out with the
  // opening.
  EXPECT_THAT(data[2], HasSubstr(R"("tool_calls":[{"function":{"arguments":"{}"},"index":0}])"));
  EXPECT_THAT(data[3], HasSubstr(R"("id":"b","index":1,)"));
  EXPECT_THAT(data[4], HasSubstr(R"("tool_calls":[{"function":{"arguments":"[]"},"index":1}])"));

  Outcome responses_run = run(Protocol::Messages, Protocol::Responses, frames);
  ASSERT_FALSE(responses_run.error);
  // The second call is the third output, after the text and the first call, and its item id
  // carries the same position.
  EXPECT_THAT(responses_run.out, HasSubstr(R"("item_id":"fc_resp_test_2","output_index":2,)"));
}

TEST(ClientEvents, ToolDeltaRules) {
  Bridge b = make_bridge(Protocol::ChatCompletions, Protocol::Messages);
  // A new call with empty arguments writes only its opening event.
  auto opened = b.tool("k", "id", "name", "");
  ASSERT_TRUE(opened);
  EXPECT_THAT(lines_with(*opened, "event: "), ElementsAre("content_block_start"));
  // Repeating the same id and name is accepted.
  auto repeated = b.tool("k", "id", "name", "{");
  ASSERT_TRUE(repeated);
  EXPECT_THAT(lines_with(*repeated, "event: "), ElementsAre("content_block_delta"));
  // An empty id means it was not repeated and is not compared, so the refusal here comes from the
  // changed name.
  auto renamed = b.tool("k", "", "other", "}");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "Upstream changed a tool call ID or name mid-stream");
  // A new key needs both an id and a name before it can be opened, even when no arguments come
  // with it.
  auto unnamed = b.tool("new", "", "name", "");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(),
            "Tool arguments arrived before an upstream call ID and name");
  // An empty text delta creates nothing.
  auto empty = b.text("t", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // An output made for an empty delta would open a block for nothing and push later outputs one
  // position further.
  EXPECT_FALSE(b.indexes.contains("t"));
}

TEST(ClientEvents, CustomToolInputIsWrittenWholeAtTheEnd) {
  request::ToolMap tools;
  tools.custom_tools.insert("apply_patch");
  Bridge b = make_bridge(Protocol::ChatCompletions, Protocol::Responses, tools);
  // Called by hand because run() leaves it out. Its two events take the sequence numbers 0 and 1,
  // which is why the input delta below is expected at 3.
  auto opening = b.begin();
  ASSERT_TRUE(opening);
  // The arguments are split after {"input": so that neither piece is valid JSON alone. The string
  // can be unwrapped just when both have been joined.
  Outcome r = run(
      b,
      {chat(
           R"({"delta":{"tool_calls":[{"id":"c","function":{"name":"apply_patch","arguments":"{\"input\":"}}]}})"),
       chat(
           R"({"delta":{"tool_calls":[{"function":{"arguments":"\"*** patch\"}"}}]},"finish_reason":"stop"})"),
       kDone});
  ASSERT_FALSE(r.error) << *r.error;
  // With the opening put in front, the position in the list of data lines equals the sequence
  // number: data[3] holds number 3.
  r.out.insert(0, *opening);
  // Two upstream pieces lead to a single input delta, written at the end together with its done
  // event.
  EXPECT_THAT(
      lines_with(r.out, "event: "),
      ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                  "response.custom_tool_call_input.delta", "response.custom_tool_call_input.done",
                  "response.output_item.done", "response.completed"));
  const std::vector<std::string> data = lines_with(r.out, "data: ");
  EXPECT_THAT(data[2], HasSubstr(R"("input":"","name":"apply_patch")"));
  EXPECT_EQ(
      data[3],
      R"({"delta":"*** patch","item_id":"ctc_resp_test_0","output_index":0,"sequence_number":3,"type":"response.custom_tool_call_input.delta"})");
  EXPECT_EQ(
      data[4],
      R"({"input":"*** patch","item_id":"ctc_resp_test_0","output_index":0,"sequence_number":4,"type":"response.custom_tool_call_input.done"})");
}

TEST(ClientEvents, NamespacedToolNameIsRestoredForResponsesClients) {
  request::ToolMap tools;
  tools.aliases["ns__read"] = {"ns", "read"};
  Bridge b = make_bridge(Protocol::ChatCompletions, Protocol::Responses, tools);
  auto opened = b.tool("tool:0", "c", "ns__read", "{}");
  ASSERT_TRUE(opened);
  // The name is restored in the opening event already, so the client does not see the alias first.
  EXPECT_THAT(*opened, HasSubstr(R"("name":"read","namespace":"ns")"));
}

TEST(ClientEvents, LengthFinishWithToolCalls) {
  // The call's arguments are complete, but the upstream says it was cut off by length. Each client
  // has to be told of the truncation and not of a tool call.
  const std::vector<Frame> frames = {
      chat(
          R"({"delta":{"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"length"})"),
      kDone};
  Outcome c = run(Protocol::ChatCompletions, Protocol::ChatCompletions, frames);
  EXPECT_THAT(c.out, HasSubstr(R"("delta":{},"finish_reason":"length")"));
  Outcome m = run(Protocol::ChatCompletions, Protocol::Messages, frames);
  EXPECT_THAT(m.out, HasSubstr(R"("stop_reason":"max_tokens")"));
  Outcome r = run(Protocol::ChatCompletions, Protocol::Responses, frames);
  // A truncated answer closes a responses stream with its own event type instead of
  // response.completed.
  EXPECT_EQ(lines_with(r.out, "event: ").back(), "response.incomplete");
  EXPECT_THAT(r.out, HasSubstr(R"("incomplete_details":{"reason":"max_output_tokens"})"));
}

TEST(ClientEvents, ResponsesSequenceNumbersAndFailureEvent) {
  Harness h(Protocol::ChatCompletions, Protocol::Responses);
  std::string out = h.stream.open();
  // Turns the helper's frame into raw stream text, "data: " in front and a blank line behind,
  // because the stream takes bytes and splits them into frames itself.
  out += h.stream.push(chat(R"({"delta":{"content":"a"}})").data.insert(0, "data: ") + "\n\n");
  // This chunk's text delta takes number 5 but is dropped with the chunk.
  out += h.stream.push(
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\ndata: "
      "{\"choices\":[{\"index\":3}]}\n\n");
  std::vector<std::uint64_t> numbers;
  for (const std::string& payload : lines_with(out, "data: ")) {
    auto value = json::parse(payload);
    ASSERT_TRUE(value);
    numbers.push_back(value->at("sequence_number").to_number<std::uint64_t>());
  }
  // Numbers 0 to 4 belong to the opening and the text "a". Number 5 was used up by the dropped
  // delta and is not handed out again, so the failure event is 6 and the client sees a gap but no
  // repeat.
  EXPECT_THAT(numbers, ElementsAre(0, 1, 2, 3, 4, 6));
  const std::string failure = lines_with(out, "data: ").back();
  // The failure event describes no result: its output list is empty although "a" was already sent,
  // and its usage is null.
  EXPECT_EQ(
      failure,
      R"({"response":{"created_at":1700000000,"error":{"code":"upstream_error","message":"Multiple upstream choices cannot be converted"},)"
      R"("id":"resp_test","incomplete_details":null,"model":"up-model","object":"response","output":[],"parallel_tool_calls":true,)"
      R"("status":"failed","store":false,"tool_choice":"auto","tools":[],"usage":null},"sequence_number":6,"type":"response.failed"})");
}

TEST(ClientEvents, ErrorEventsPerClient) {
  Bridge chat_bridge = make_bridge(Protocol::Messages, Protocol::ChatCompletions);
  // Chat errors are plain data lines without an event name. The comparison is exact, so it also
  // shows that no [DONE] follows.
  EXPECT_EQ(chat_bridge.error("boom"),
            "data: "
            "{\"error\":{\"code\":\"protocol_error\",\"message\":\"boom\",\"type\":\"vantrel_proxy_"
            "error\"}}\n\n");
  // Reporting an error finishes the bridge, so frames that still arrive afterwards are ignored, as
  // they are after a normal end.
  EXPECT_TRUE(chat_bridge.finished);
  Bridge messages_bridge = make_bridge(Protocol::ChatCompletions, Protocol::Messages);
  // A messages client gets the type twice, as the event name and inside the payload.
  EXPECT_EQ(messages_bridge.error("boom"),
            "event: error\ndata: "
            "{\"error\":{\"message\":\"boom\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n");
}

}  // namespace
}  // namespace vantrel::protocol::stream
