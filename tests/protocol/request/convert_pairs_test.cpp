// Every (client, target) pair over one small conversation per client
// protocol: text, an image or file, tool calls and their results, tools,
// tool choice and parameters, compared byte for byte.

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

// The image is a data URL so that a target wanting the media type and the data apart has to split
// it. The user member and the image's detail have no place in either converted body and must
// vanish. Token limits are given as max_completion_tokens, the spelling that differs from what
// both other protocols use.
constexpr const char* kChatBody = R"({
  "model": "gpt", "stream": true, "temperature": 0.2, "max_completion_tokens": 100, "user": "u1",
  "messages": [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": [{"type": "text", "text": "Look"},
                                 {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA", "detail": "high"}}]},
    {"role": "assistant", "content": null, "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "read", "arguments": "{\"path\":\"a.txt\"}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "hello"}
  ],
  "tools": [{"type": "function", "function": {"name": "read", "description": "Read a file",
             "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}}],
  "tool_choice": "auto", "parallel_tool_calls": false
})";

// The last user message mixes a failed tool result with ordinary text, which the other protocols
// cannot hold in one message. The thinking block, the thinking settings, the metadata and the
// cache_control mark are there to be dropped. The tool choice packs two settings together, a
// forced call and no parallel use, and these have to be taken apart.
constexpr const char* kMessagesBody = R"({
  "model": "claude", "max_tokens": 200, "stream": false, "system": [{"type": "text", "text": "Sys"}],
  "metadata": {"user_id": "x"}, "thinking": {"type": "enabled", "budget_tokens": 1000},
  "messages": [
    {"role": "user", "content": "Fix it"},
    {"role": "assistant", "content": [{"type": "thinking", "thinking": "hmm", "signature": "s"},
                                      {"type": "text", "text": "Reading"},
                                      {"type": "tool_use", "id": "t1", "name": "read", "input": {"path": "b"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "data", "is_error": true},
                                 {"type": "text", "text": "go on"}]}
  ],
  "tools": [{"name": "read", "description": "Read", "input_schema": {"type": "object"}, "cache_control": {"type": "ephemeral"}}],
  "tool_choice": {"type": "any", "disable_parallel_tool_use": true}
})";

// Calls f1 and f2 stand side by side and their outputs follow together, while f3 comes after those
// outputs; this tests where calls are grouped and where a new turn begins. The reasoning item sits
// between messages and must not break the conversation. The store value true, the reasoning effort
// and the text settings are absent from both converted bodies.
constexpr const char* kResponsesBody = R"({
  "model": "gpt5", "instructions": "Be helpful", "stream": true, "max_output_tokens": 300, "top_p": 0.9,
  "store": true, "reasoning": {"effort": "high"}, "text": {"format": {"type": "text"}, "verbosity": "low"},
  "input": [
    {"role": "user", "content": [{"type": "input_text", "text": "hi"},
                                 {"type": "input_file", "filename": "a.pdf", "file_data": "data:application/pdf;base64,JVBE"}]},
    {"type": "reasoning", "id": "r1", "summary": []},
    {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Running"}]},
    {"type": "function_call", "call_id": "f1", "name": "shell", "arguments": "{\"cmd\":\"ls\"}"},
    {"type": "function_call", "call_id": "f2", "name": "shell", "arguments": "{\"cmd\":\"pwd\"}"},
    {"type": "function_call_output", "call_id": "f1", "output": "a\nb"},
    {"type": "function_call_output", "call_id": "f2", "output": "/"},
    {"type": "custom_tool_call", "call_id": "f3", "name": "apply_patch", "input": "*** Begin"},
    {"type": "custom_tool_call_output", "call_id": "f3", "output": "ok"}
  ],
  "tools": [{"type": "function", "name": "shell", "description": "Run", "strict": false,
             "parameters": {"type": "object", "properties": {"cmd": {"type": "string"}}}},
            {"type": "custom", "name": "apply_patch", "description": "Patch", "format": {"type": "grammar"}}],
  "tool_choice": {"type": "function", "name": "shell"},
  "parallel_tool_calls": true
})";

// One row is a direction of conversion, the client's body and the full text expected for the
// target.
struct PairCase {
  P client;
  P target;
  const char* body;
  const char* expected;
};

// Members are written in sorted order, so a row changes if one is added, lost or renamed. In the
// first row the data URL becomes media type image/png with data AAAA, and the argument string
// becomes an object. From messages to chat completions, the failed result turns into "Tool error:
// data" in a tool message ahead of the user's "go on", and the choice any becomes required. From
// responses to messages, "Running", f1 and f2 share one assistant message; for chat completions
// "Running" stays apart and only the two calls are joined.
const PairCase kPairs[] = {
    {P::ChatCompletions, P::Messages, kChatBody,
     R"({"max_tokens":100,"messages":[{"content":[{"text":"Look","type":"text"},{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},{"content":[{"id":"c1","input":{"path":"a.txt"},"name":"read","type":"tool_use"}],"role":"assistant"},{"content":[{"content":[{"text":"hello","type":"text"}],"is_error":false,"tool_use_id":"c1","type":"tool_result"}],"role":"user"}],"model":"up","stream":true,"system":[{"text":"Be brief.","type":"text"}],"temperature":0.2,"tool_choice":{"disable_parallel_tool_use":true,"type":"auto"},"tools":[{"description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read"}]})"},
    {P::ChatCompletions, P::Responses, kChatBody,
     R"({"input":[{"content":[{"text":"Be brief.","type":"input_text"}],"role":"system"},{"content":[{"text":"Look","type":"input_text"},{"image_url":"data:image/png;base64,AAAA","type":"input_image"}],"role":"user"},{"arguments":"{\"path\":\"a.txt\"}","call_id":"c1","name":"read","type":"function_call"},{"call_id":"c1","output":[{"text":"hello","type":"input_text"}],"type":"function_call_output"}],"max_output_tokens":100,"model":"up","parallel_tool_calls":false,"store":false,"stream":true,"temperature":0.2,"tool_choice":"auto","tools":[{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"type":"object"},"type":"function"}]})"},
    {P::Messages, P::ChatCompletions, kMessagesBody,
     R"({"max_tokens":200,"messages":[{"content":[{"text":"Sys","type":"text"}],"role":"system"},{"content":[{"text":"Fix it","type":"text"}],"role":"user"},{"content":[{"text":"Reading","type":"text"}],"role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"b\"}","name":"read"},"id":"t1","type":"function"}]},{"content":"Tool error: data","role":"tool","tool_call_id":"t1"},{"content":[{"text":"go on","type":"text"}],"role":"user"}],"model":"up","parallel_tool_calls":false,"stream":false,"tool_choice":"required","tools":[{"function":{"description":"Read","name":"read","parameters":{"type":"object"}},"type":"function"}]})"},
    {P::Messages, P::Responses, kMessagesBody,
     R"({"input":[{"content":[{"text":"Sys","type":"input_text"}],"role":"system"},{"content":[{"text":"Fix it","type":"input_text"}],"role":"user"},{"content":[{"text":"Reading","type":"output_text"}],"role":"assistant"},{"arguments":"{\"path\":\"b\"}","call_id":"t1","name":"read","type":"function_call"},{"call_id":"t1","output":"Tool error: data","type":"function_call_output"},{"content":[{"text":"go on","type":"input_text"}],"role":"user"}],"max_output_tokens":200,"model":"up","parallel_tool_calls":false,"store":false,"stream":false,"tool_choice":"required","tools":[{"description":"Read","name":"read","parameters":{"type":"object"},"type":"function"}]})"},
    {P::Responses, P::Messages, kResponsesBody,
     R"({"max_tokens":300,"messages":[{"content":[{"text":"hi","type":"text"},{"source":{"data":"JVBE","media_type":"application/pdf","type":"base64"},"title":"a.pdf","type":"document"}],"role":"user"},{"content":[{"text":"Running","type":"text"},{"id":"f1","input":{"cmd":"ls"},"name":"shell","type":"tool_use"},{"id":"f2","input":{"cmd":"pwd"},"name":"shell","type":"tool_use"}],"role":"assistant"},{"content":[{"content":[{"text":"a\nb","type":"text"}],"is_error":false,"tool_use_id":"f1","type":"tool_result"},{"content":[{"text":"/","type":"text"}],"is_error":false,"tool_use_id":"f2","type":"tool_result"}],"role":"user"},{"content":[{"id":"f3","input":{"input":"*** Begin"},"name":"apply_patch","type":"tool_use"}],"role":"assistant"},{"content":[{"content":[{"text":"ok","type":"text"}],"is_error":false,"tool_use_id":"f3","type":"tool_result"}],"role":"user"}],"model":"up","stream":true,"system":[{"text":"Be helpful","type":"text"}],"tool_choice":{"disable_parallel_tool_use":false,"name":"shell","type":"tool"},"tools":[{"description":"Run","input_schema":{"properties":{"cmd":{"type":"string"}},"type":"object"},"name":"shell"},{"description":"Patch","input_schema":{"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"},"name":"apply_patch"}],"top_p":0.9})"},
    {P::Responses, P::ChatCompletions, kResponsesBody,
     R"({"max_tokens":300,"messages":[{"content":[{"text":"Be helpful","type":"text"}],"role":"system"},{"content":[{"text":"hi","type":"text"},{"file":{"file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf"},"type":"file"}],"role":"user"},{"content":[{"text":"Running","type":"text"}],"role":"assistant"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"cmd\":\"ls\"}","name":"shell"},"id":"f1","type":"function"},{"function":{"arguments":"{\"cmd\":\"pwd\"}","name":"shell"},"id":"f2","type":"function"}]},{"content":"a\nb","role":"tool","tool_call_id":"f1"},{"content":"/","role":"tool","tool_call_id":"f2"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"input\":\"*** Begin\"}","name":"apply_patch"},"id":"f3","type":"function"}]},{"content":"ok","role":"tool","tool_call_id":"f3"}],"model":"up","parallel_tool_calls":true,"stream":true,"stream_options":{"include_usage":true},"tool_choice":{"function":{"name":"shell"},"type":"function"},"tools":[{"function":{"description":"Run","name":"shell","parameters":{"properties":{"cmd":{"type":"string"}},"type":"object"},"strict":false},"type":"function"},{"function":{"description":"Patch","name":"apply_patch","parameters":{"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}},"type":"function"}],"top_p":0.9})"},
};

TEST(ConvertPairs, EveryCrossProtocolPairGivesExactBytes) {
  for (const auto& c : kPairs) {
    // The model in each expected text is "up" although the bodies name others: the target's model
    // comes from the conversion call and not from the client.
    EXPECT_EQ(convert(c.body, c.client, c.target), c.expected)
        << name(c.client) << " -> " << name(c.target);
  }
}

TEST(ConvertPairs, CustomToolsOfAResponsesClientAreRemembered) {
  // Whoever handles the answer has to know which calls were custom ones, because the target sees
  // apply_patch as an ordinary function. The set is the same for both targets.
  for (P target : {P::ChatCompletions, P::Messages}) {
    auto result = convert_request(parse_json(kResponsesBody), P::Responses, target, "up");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tool_map.custom_tools, std::set<std::string>{"apply_patch"});
    // The tool has no namespace, so it keeps its plain name and no alias is recorded.
    EXPECT_TRUE(result->tool_map.aliases.empty());
  }
  for (P client : {P::ChatCompletions, P::Messages}) {
    // Leaving out the two same-protocol pairs, this covers four conversions. Their bodies declare
    // ordinary functions only, so the map has to stay empty.
    for (P target : {P::ChatCompletions, P::Responses, P::Messages}) {
      if (client == target) continue;
      // The body has to be written in the client's own protocol, so it is chosen by client and not
      // by target.
      auto result = convert_request(parse_json(client == P::Messages ? kMessagesBody : kChatBody),
                                    client, target, "up");
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->tool_map.empty());
    }
  }
}

TEST(ConvertPairs, SameProtocolCopiesTheBodyAndReplacesOnlyModel) {
  // Members no conversion would carry, and features it would refuse, pass untouched.
  const char* body =
      R"({"model":"old","n":3,"audio":{"voice":"x"},"background":true,"custom":[1,{"b":2,"a":1}],"messages":[{"role":"x","content":5}]})";
  // Sorting reaches nested objects, where {"b":2,"a":1} is written as {"a":1,"b":2}, but array
  // elements keep their order. Apart from that, the model going from "old" to "new" is the one
  // difference.
  const char* expected =
      R"({"audio":{"voice":"x"},"background":true,"custom":[1,{"a":1,"b":2}],"messages":[{"content":5,"role":"x"}],"model":"new","n":3})";
  // One body serves all three protocols, although its message has an unknown role and a number as
  // content. That works only because a same-protocol request is not checked against the protocol's
  // own shapes.
  for (P p : {P::ChatCompletions, P::Responses, P::Messages}) {
    auto result = convert_request(parse_json(body), p, p, "new");
    ASSERT_TRUE(result) << name(p);
    EXPECT_EQ(result->body.text(), expected) << name(p);
    EXPECT_TRUE(result->tool_map.empty());
  }
  // The model is added when the body has none, and no default such as stream false is filled in.
  EXPECT_EQ(convert(R"({"stream":true})", P::Messages, P::Messages, "m"),
            R"({"model":"m","stream":true})");
  // Even here a null body counts as an object without members, so the model is all that is left in
  // it.
  EXPECT_EQ(convert("null", P::Responses, P::Responses, "m"), R"({"model":"m"})");
}

TEST(ConvertPairs, NullBodyIsAnEmptyConversationAndOtherNonObjectsAreRefused) {
  // Unlike the plain copy above, a real conversion writes stream false when the client gave no
  // value.
  EXPECT_EQ(convert("null", P::ChatCompletions, P::Messages),
            R"({"messages":[],"model":"up","stream":false})");
  // For a responses target, store false is written as well, just as it is in the larger pairs,
  // whatever the client sent.
  EXPECT_EQ(convert("null", P::Messages, P::Responses),
            R"({"input":[],"model":"up","store":false,"stream":false})");
  // Four bodies over nine pairs make 36 checks. The same-protocol pairs are included on purpose:
  // the copy skips the conversion rules, but it still needs an object in which to set the model.
  // The message is the same for every pair, so it does not reveal which direction was taken.
  for (const char* body : {"[]", "\"text\"", "5", "true"}) {
    for (P client : {P::ChatCompletions, P::Responses, P::Messages}) {
      for (P target : {P::ChatCompletions, P::Responses, P::Messages}) {
        EXPECT_EQ(convert(body, client, target), refusal("Request body must be a JSON object"))
            << body;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::protocol::request
