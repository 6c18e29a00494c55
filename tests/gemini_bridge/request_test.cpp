/*
 * Checks how Gemini request bodies are turned into chat-completion bodies, how tool schemas are
 * normalised, and that conversion in either direction survives malformed values. Test bodies are
 * JSON literals that J parses and request converts; convert and messages_of wrap those steps for
 * bodies that should succeed, while tests of refusals call request directly and compare the error
 * message. Results are compared as text, which works because object keys are written in sorted
 * order. The closing test feeds the same odd values to request and to response, where just the
 * absence of an exception counts.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "gemini_bridge/gemini_bridge.hpp"

namespace vantrel::gemini_bridge {
namespace {

// A literal that does not parse is recorded as a failure and becomes a null value, so the test
// continues instead of reading an empty result.
bj::value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// Converts for the fixed model name gemini-pro, which is why that name appears in each expected
// whole body. A refusal is itself a test failure here and yields an empty string.
std::string convert(std::string_view body) {
  auto out = request("gemini-pro", J(body));
  EXPECT_TRUE(out) << body << " -> " << (out ? "" : out.error().message());
  return out ? out->text() : "";
}

std::string messages_of(std::string_view body) {
  std::string whole = convert(body);
  // The check for an empty string matters: after a refusal there is no body to parse, and asking a
  // null value for messages would throw on top of the failure already recorded.
  return whole.empty() ? "" : json::write(J(whole).at("messages"));
}

// One conversation that exercises most of the mapping at once: a system instruction with a part
// that has no text, a content without a role, a part holding both text and a call, and calls and
// responses without ids.
TEST(GeminiRequest, ConversationWithPairedFunctionCalls) {
  const char* body = R"({
    "systemInstruction": {"parts": [{"text": "Be brief."}, {"inlineData": {}}, {"text": "Use tools."}]},
    "contents": [
      {"role": "user", "parts": [{"text": "Weather?"}]},
      {"parts": [{"text": "In Paris.", "functionCall": {"name": "ignored"}}]},
      {"role": "model", "parts": [
        {"text": "Checking."},
        {"functionCall": {"name": "get_weather", "args": {"city": "Paris", "days": 2}}},
        {"functionCall": {"name": "get_weather"}}]},
      {"role": "user", "parts": [
        {"functionResponse": {"name": "get_weather", "response": {"temp": 21.5}}},
        {"functionResponse": {"name": "get_weather"}},
        {"text": "Thanks"},
        {"inlineData": {"mimeType": "image/png", "data": "iVBO"}}]}
    ]})";
  // Calls without an id are named after their position: the model content has index 2 and its
  // calls are parts 1 and 2, giving call_2_1 and call_2_2, which the responses then take in order.
  // Missing args become "{}" and a missing response "null", both as strings. The tool messages
  // stand before the user message made from the remaining parts. In the part with text and a call,
  // the text wins.
  EXPECT_EQ(
      convert(body),
      R"({"messages":[)"
      R"({"content":"Be brief.\nUse tools.","role":"system"},)"
      R"({"content":[{"text":"Weather?","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"In Paris.","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"Checking.","type":"text"}],"role":"assistant","tool_calls":[)"
      R"({"function":{"arguments":"{\"city\":\"Paris\",\"days\":2}","name":"get_weather"},"id":"call_2_1","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"get_weather"},"id":"call_2_2","type":"function"}]},)"
      R"({"content":"{\"temp\":21.5}","role":"tool","tool_call_id":"call_2_1"},)"
      R"({"content":"null","role":"tool","tool_call_id":"call_2_2"},)"
      R"({"content":[{"text":"Thanks","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}],"role":"user"}],)"
      R"("model":"gemini-pro","stream":false})");
}

// In the middle case the queue for f holds the ids "" and "second", and the one for g holds
// call_0_1. The response with id "mine" keeps that id but removes "", so the next f response gets
// "second". The id 7 is not a string and counts as missing, so g takes call_0_1.
TEST(GeminiRequest, FunctionResponsePairing) {
  // A third id-less response has no open call left.
  auto third = request("m", J(R"({"contents":[
      {"role":"model","parts":[{"functionCall":{"name":"f"}},{"functionCall":{"name":"f"}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"f"}},{"functionResponse":{"name":"f"}},
                              {"functionResponse":{"name":"f"}}]}]})"));
  // The first two responses use up both calls of f. The third makes the whole request fail; it is
  // not dropped from an otherwise good result.
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "Unmatched function response");

  // An own id is used, and still consumes the oldest open call of its name;
  // calls keep their own ids (the empty one included) and queues are per name.
  EXPECT_EQ(messages_of(R"({"contents":[
      {"role":"model","parts":[{"functionCall":{"name":"f","id":""}},{"functionCall":{"name":"g"}},
                               {"functionCall":{"name":"f","id":"second"}}]},
      {"role":"user","parts":[{"functionResponse":{"name":"f","id":"mine","response":"ok"}},
                              {"functionResponse":{"name":"f"}},{"functionResponse":{"name":"g","id":7}}]}]})"),
            R"([{"content":[],"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{}","name":"f"},"id":"","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"g"},"id":"call_0_1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"f"},"id":"second","type":"function"}]},)"
            R"({"content":"\"ok\"","role":"tool","tool_call_id":"mine"},)"
            R"({"content":"null","role":"tool","tool_call_id":"second"},)"
            R"({"content":"null","role":"tool","tool_call_id":"call_0_1"}])");

  // A response before any call of its name, without an id of its own.
  auto early = request("m", J(R"({"contents":[{"parts":[{"functionResponse":{"name":"f"}}]}]})"));
  // Nothing has been queued for f at this point, so there is no id to borrow.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Unmatched function response");
}

// Just the exact spelling "model" gives the assistant role; "function" and "MODEL" both end up as
// user. The last content has an empty list of parts and produces no message.
TEST(GeminiRequest, RolesAndEmptyContents) {
  EXPECT_EQ(messages_of(R"({"contents":[
      {"role":"function","parts":[{"text":"a"}]},{"role":"MODEL","parts":[{"text":"b"}]},
      {"role":"model","parts":[{"text":"c"}]},{"role":"model","parts":[]}]})"),
            R"([{"content":[{"text":"a","type":"text"}],"role":"user"},)"
            R"({"content":[{"text":"b","type":"text"}],"role":"user"},)"
            R"({"content":[{"text":"c","type":"text"}],"role":"assistant"}])");
  // An empty list of contents is accepted, unlike a missing one, which is refused below.
  EXPECT_EQ(convert(R"({"contents":[]})"),
            R"({"messages":[],"model":"gemini-pro","stream":false})");
  // A parts array without usable text still gives a system message with empty content, whereas
  // parts that are not an array give no system message.
  EXPECT_EQ(messages_of(R"({"systemInstruction":{"parts":[{"text":1}]},"contents":[]})"),
            R"([{"content":"","role":"system"}])");
  EXPECT_EQ(messages_of(R"({"systemInstruction":{"parts":{"text":"x"}},"contents":[]})"), "[]");
}

// Each body has to fail with its own message. The order is visible where two problems meet:
// cachedContent is refused by its mere presence, even as null, and a bad content part is reported
// ahead of a bad tool.
TEST(GeminiRequest, RefusalsInAlgorithmOrder) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"cachedContent":null,"contents":[]})",
       "Gemini cached content is not supported by this bridge"},
      {R"({})", "Missing Gemini contents"},
      {R"({"contents":{}})", "Missing Gemini contents"},
      {R"([])", "Missing Gemini contents"},
      {R"({"contents":[{"role":"user"}]})", "Missing Gemini parts"},
      {R"({"contents":["text"]})", "Missing Gemini parts"},
      {R"({"contents":[{"parts":[{"functionCall":{"args":{}}}]}]})", "Invalid function call"},
      {R"({"contents":[{"parts":[{"functionCall":"f"}]}]})", "Invalid function call"},
      {R"({"contents":[{"parts":[{"functionResponse":{"name":5}}]}]})",
       "Invalid function response"},
      {R"({"contents":[{"parts":[{"inlineData":{"mimeType":"application/pdf","data":"JVBE"}}]}]})",
       "Only inline images are supported by this bridge"},
      {R"({"contents":[{"parts":[{"inlineData":{"data":"x"}}]}]})",
       "Only inline images are supported by this bridge"},
      {R"({"contents":[{"parts":[{"fileData":{"fileUri":"gs://x","mimeType":"image/png"}}]}]})",
       "Unsupported Gemini content part"},
      {R"({"contents":[{"parts":["plain"]}]})", "Unsupported Gemini content part"},
      {R"({"contents":[],"tools":[{"googleSearch":{}}]})",
       "Only Gemini function declaration tools are supported"},
      {R"({"contents":[],"tools":[{"functionDeclarations":[]},{"functionDeclarations":{}}]})",
       "Only Gemini function declaration tools are supported"},
      // Contents are read before tools.
      {R"({"contents":[{"parts":[{}]}],"tools":[{"googleSearch":{}}]})",
       "Unsupported Gemini content part"},
  };
  for (const auto& c : cases) {
    // Calls request and not convert, since convert would count the expected refusal as a failure.
    auto out = request("m", J(c.body));
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().message(), c.message) << c.body;
  }
}

// Declarations from separate tool entries end up in one flat list, and an empty entry adds
// nothing. For search both schema keys are given and parametersJsonSchema is used, so the result
// is an object schema and not the string one.
TEST(GeminiRequest, FunctionDeclarationsBecomeNormalisedTools) {
  auto body = J(R"({"contents":[],"tools":[
      {"functionDeclarations":[{"name":"search","description":"Find","parameters":{"type":"STRING"},
        "parametersJsonSchema":{"type":"OBJECT","properties":{
          "query":{"type":"STRING"},
          "type":{"type":"INTEGER"},
          "tags":{"type":"ARRAY","items":{"type":"String","enum":["A","B"]}},
          "opts":{"anyOf":[{"type":"NUMBER"},{"type":"NULL"}]}},"required":["query"]}}]},
      {"functionDeclarations":[{"name":"ping","parameters":{"type":"OBJECT","properties":{"type":{"description":"x"}}}}]},
      {"functionDeclarations":[]}]})");
  auto out = request("m", body);
  ASSERT_TRUE(out) << out.error().message();
  // Type names are lowered at each nesting level shown, through properties, items and anyOf, while
  // the enum values A and B keep their case. A non-string value under a type key is passed through
  // as it is, so the property called type still says INTEGER. The ping tool had no description and
  // gets none.
  EXPECT_EQ(
      json::write(J(out->text()).at("tools")),
      R"([{"function":{"description":"Find","name":"search","parameters":{"properties":{)"
      R"("opts":{"anyOf":[{"type":"number"},{"type":"null"}]},)"
      R"("query":{"type":"string"},)"
      R"("tags":{"items":{"enum":["A","B"],"type":"string"},"type":"array"},)"
      R"("type":{"type":"INTEGER"}},"required":["query"],"type":"object"}},"type":"function"},)"
      R"({"function":{"name":"ping","parameters":{"properties":{"type":{"description":"x"}},"type":"object"}},"type":"function"}])");

  // Declarations that are all empty give no tools at all.
  EXPECT_EQ(convert(R"({"contents":[],"tools":[{"functionDeclarations":[]}]})"),
            R"({"messages":[],"model":"gemini-pro","stream":false})");
  // A tools value that is an object and not an array is ignored instead of being refused.
  EXPECT_EQ(convert(R"({"contents":[],"tools":{"functionDeclarations":[{"name":"x"}]}})"),
            R"({"messages":[],"model":"gemini-pro","stream":false})");
}

// The settings are renamed without checking their values, so topP "odd" arrives as top_p "odd".
// topK and allowedFunctionNames leave no trace in the result, and the JSON MIME type turns into
// response_format.
TEST(GeminiRequest, GenerationAndToolConfig) {
  EXPECT_EQ(
      convert(
          R"({"contents":[],"generationConfig":{"temperature":0.2,"topP":"odd","maxOutputTokens":64,
      "stopSequences":["END"],"topK":5,"responseMimeType":"application/json"},
      "toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f"]}}})"),
      R"({"max_tokens":64,"messages":[],"model":"gemini-pro","response_format":{"type":"json_object"},)"
      R"("stop":["END"],"stream":false,"temperature":0.2,"tool_choice":"required","top_p":"odd"})");
  // A plain text MIME type adds no response_format. The null temperature is still written, because
  // the key is present.
  EXPECT_EQ(
      convert(
          R"({"contents":[],"generationConfig":{"responseMimeType":"text/plain","temperature":null}})"),
      R"({"messages":[],"model":"gemini-pro","stream":false,"temperature":null})");

  struct Case {
    const char* mode;
    const char* choice;  // null: no tool_choice
  };
  // The comparison respects case: "any" is not "ANY" and falls to auto, like an unknown mode. A
  // mode that is not a string, here the number 1, leaves tool_choice out altogether.
  const Case cases[] = {{R"("ANY")", "required"}, {R"("NONE")", "none"},      {R"("AUTO")", "auto"},
                        {R"("any")", "auto"},     {R"("VALIDATED")", "auto"}, {"1", nullptr}};
  for (const auto& c : cases) {
    // Doubled braces come out of fmt as single ones, and the remaining pair takes the mode as raw
    // JSON. The string modes therefore bring their own quotes, while 1 goes in as a number.
    auto out = request(
        "m",
        J(fmt::format(R"({{"contents":[],"toolConfig":{{"functionCallingConfig":{{"mode":{}}}}}}})",
                      c.mode)));
    ASSERT_TRUE(out) << c.mode;
    const bj::value written = J(out->text());
    // Points into written, which is why the parsed value is kept in a variable of its own.
    const bj::value* choice = written.as_object().if_contains("tool_choice");
    if (c.choice) {
      ASSERT_TRUE(choice) << c.mode;
      EXPECT_EQ(*choice, c.choice) << c.mode;
    } else {
      EXPECT_FALSE(choice) << c.mode;
    }
  }
}

TEST(NormalizeSchema, UnicodeLowerCasingAndDeepInput) {
  auto schema = J(R"({"type":"ÄRRAY","items":[{"type":"İ"},{"type":"ΟΔΟΣ"},{"type":"ΣΑ"}]})");
  normalize_schema(schema);
  EXPECT_EQ(json::write(schema),
            R"({"items":[{"type":"i̇"},{"type":"οδος"},{"type":"σα"}],"type":"ärray"})");

  // Nesting far beyond any stack-friendly recursion depth.
  bj::value deep = bj::object{{"type", "LEAF"}};
  // Moving the previous value into the new object avoids copying the whole chain at each of the
  // 5000 steps. LEAF ends up innermost, with 5000 ARRAY levels around it.
  for (int i = 0; i < 5000; ++i) deep = bj::object{{"items", std::move(deep)}, {"type", "ARRAY"}};
  normalize_schema(deep);
  const bj::value* v = &deep;
  int depth = 0;
  // Walks down by pointer in a loop, so the check itself needs no recursion. A level that
  // normalize_schema missed would still say ARRAY, and the final count proves that none was lost.
  while (const bj::value* next = v->as_object().if_contains("items")) {
    EXPECT_EQ(v->at("type"), "array");
    v = next;
    ++depth;
  }
  EXPECT_EQ(depth, 5000);
  EXPECT_EQ(v->at("type"), "leaf");
}

}  // namespace
}  // namespace vantrel::gemini_bridge

namespace vantrel::gemini_bridge {
namespace {

// Puts each of 11 odd values into each of 11 request and 7 answer templates, 198 conversions in
// total. Being refused is a fine outcome; an exception is not.
TEST(GeminiBridge, OddValuesInEverySlotNeverThrow) {
  const char* odd[] = {"null",
                       "0",
                       "-1",
                       "1.5",
                       "true",
                       R"("")",
                       R"("x")",
                       "[]",
                       "{}",
                       "[null]",
                       R"({"type":null})"};
  // The text around each slot is well formed, so that the odd value gets past the earlier checks.
  // The data slot, for example, sits beside a valid image type, without which the part would
  // already be refused for its type.
  const char* requests[] = {
      R"({"systemInstruction":@,"contents":@,"tools":@,"generationConfig":@,"toolConfig":@})",
      R"({"contents":[@]})",
      R"({"contents":[{"role":@,"parts":[@]}]})",
      R"({"contents":[{"parts":[{"functionCall":@}]}]})",
      R"({"contents":[{"parts":[{"functionCall":{"name":"f","id":@,"args":@}},{"functionResponse":{"name":"f","id":@,"response":@}}]}]})",
      R"({"contents":[{"parts":[{"inlineData":@}]}]})",
      R"({"contents":[{"parts":[{"inlineData":{"mimeType":"image/png","data":@}}]}]})",
      R"({"contents":[],"tools":[@]})",
      R"({"contents":[],"tools":[{"functionDeclarations":[@]}]})",
      R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"f","parametersJsonSchema":@,"parameters":@}]}]})",
      R"({"contents":[],"toolConfig":{"functionCallingConfig":@}})",
  };
  // Chat-completion answers for the opposite direction, with slots going from the whole choices
  // list down to the name and arguments of a single tool call.
  const char* answers[] = {
      R"({"choices":@,"usage":@})",
      R"({"choices":[@]})",
      R"({"choices":[{"message":@,"finish_reason":@}]})",
      R"({"choices":[{"message":{"content":@,"tool_calls":@}}]})",
      R"({"choices":[{"message":{"tool_calls":[@]}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"id":@,"function":@}]}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":@,"arguments":@}}]}}]})",
  };
  // Puts the same value into each slot of a template. The search starts again from the front after
  // each replacement, so it ends just because none of the values contains an @ itself.
  auto fill = [](std::string text, const char* value) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@'))
      text.replace(at, 1, value);
    return text;
  };
  for (const char* value : odd) {
    for (const char* tmpl : requests) {
      std::string body = fill(tmpl, value);
      // J also records a failure when the filled template is not valid JSON, so a new odd value
      // has to be a complete JSON value. The body is printed because the template and value are
      // otherwise not visible.
      EXPECT_NO_THROW((void)request("m", J(body))) << body;
    }
    for (const char* tmpl : answers) {
      std::string body = fill(tmpl, value);
      EXPECT_NO_THROW((void)response(J(body))) << body;
    }
  }
}

}  // namespace
}  // namespace vantrel::gemini_bridge
