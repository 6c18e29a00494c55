// Members of unexpected types anywhere in a body give a result or a refusal,
// never an exception or a crash.

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

// The outcome of a conversion is not checked here, only that it returns: a refusal and a converted
// request pass alike. What a given bad member leads to belongs in the tests of the single readers.
TEST(MalformedInput, WrongTypesEverywhereAreHandled) {
  // Entries are pasted into the templates as raw JSON text, so a string has to bring its own
  // quotes, as "\"s\"" does. No entry may contain '@', because the substitution loop below would
  // find it again and never finish.
  const char* values[] = {"null",
                          "true",
                          "false",
                          "0",
                          "-1",
                          "1.5",
                          "\"\"",
                          "\"s\"",
                          "[]",
                          "[null]",
                          "[1]",
                          "[\"x\"]",
                          "{}",
                          R"({"type":5})",
                          R"({"type":"function"})",
                          R"({"type":"namespace"})",
                          R"([{"type":"namespace"}])",
                          R"({"type":"base64"})",
                          R"([{"type":"tool_result","tool_use_id":"t","content":{}}])"};
  // Each '@' is a hole for a value. A template with several holes gets the same value in all of
  // them, so a body with one good and one bad member needs a template that spells out the good
  // one.
  const char* templates[] = {
      R"({"messages":@})",
      R"({"messages":[@]})",
      R"({"messages":[{"role":@,"content":"x"}]})",
      R"({"messages":[{"role":"user","content":@}]})",
      R"({"messages":[{"role":"user","content":[@]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"image","source":@}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":@}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"file","file":@}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"document","source":@,"title":@}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"i","name":"n","input":@}]}]})",
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":@,"content":@,"is_error":@}]}]})",
      R"({"messages":[{"role":"assistant","tool_calls":@}]})",
      R"({"messages":[{"role":"assistant","tool_calls":[@]}]})",
      R"({"messages":[{"role":"assistant","tool_calls":[{"type":"function","id":"i","function":@}]}]})",
      R"({"messages":[{"role":"tool","tool_call_id":@,"content":@}]})",
      R"({"system":@})",
      R"({"instructions":@,"input":@})",
      R"({"input":[@]})",
      R"({"input":[{"type":"function_call","call_id":@,"name":@,"arguments":@,"namespace":@}]})",
      R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"n","input":@}]})",
      R"({"input":[{"type":"function_call_output","call_id":"c","output":@}]})",
      R"({"tools":@})",
      R"({"tools":[@]})",
      R"({"tools":[{"type":"function","function":@}]})",
      R"({"tools":[{"type":"function","name":"f","parameters":@,"strict":@,"description":@}]})",
      R"({"tools":[{"name":"f","input_schema":@}]})",
      R"({"tools":[{"type":"namespace","name":@,"tools":@,"description":@}]})",
      R"({"tools":[{"type":"namespace","name":"ns","tools":[@]}]})",
      R"({"tool_choice":@})",
      R"({"tool_choice":{"type":@,"name":@,"namespace":@,"function":@,"disable_parallel_tool_use":@}})",
      R"({"parallel_tool_calls":@})",
      R"({"stop":@})",
      R"({"stop_sequences":@})",
      R"({"response_format":@})",
      R"({"response_format":{"type":"json_schema","json_schema":@}})",
      R"({"text":@})",
      R"({"text":{"format":@}})",
      R"({"output_config":@})",
      R"({"n":@,"stream":@,"max_tokens":@,"temperature":@})",
      R"({"previous_response_id":@,"conversation":@,"background":@,"audio":@,"prediction":@})",
  };
  for (const char* tmpl : templates) {
    for (const char* value : values) {
      std::string body = tmpl;
      // The search restarts at the front after each replacement, until no hole is left. With
      // "null", {"instructions":@,"input":@} becomes {"instructions":null,"input":null}.
      for (auto at = body.find('@'); at != std::string::npos; at = body.find('@'))
        body.replace(at, 1, value);
      const bj::value parsed = parse_json(body);
      // The client is not matched to the shape of the body, so a Responses body is also read as
      // Chat Completions and as Messages: nine conversions for each body, same-protocol pairs
      // included.
      for (P client : {P::ChatCompletions, P::Responses, P::Messages}) {
        for (P target : {P::ChatCompletions, P::Responses, P::Messages}) {
          // The result is dereferenced only on success, since a refusal holds no value. Keep
          // commas inside parentheses here: braces do not stop the preprocessor from splitting
          // macro arguments at a bare comma.
          EXPECT_NO_THROW({
            auto result = convert_request(parsed, client, target, "m");
            if (result) (void)members(*result);
          }) << body
             << " " << name(client) << " -> " << name(target);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::protocol::request
