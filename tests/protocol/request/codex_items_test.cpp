// Codex sends its tools in an "additional_tools" input item, and may restate
// settings in a "configuration_update" item: both converted to chat
// completions and to messages, on the first turn and on a follow-up turn.

#include <gtest/gtest.h>

#include "protocol/request/convert_request.hpp"
#include "protocol/request/namespace_tools.hpp"
#include "test_support.hpp"

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

// The declarations as Codex sends them, without any top-level "tools".
constexpr const char* kDeclarations = R"(
  {"type": "additional_tools", "role": "developer", "tools": [
    {"type": "namespace", "name": "functions", "description": "Local tools", "tools": [
      {"type": "function", "name": "exec_command", "description": "Run a command", "strict": false,
       "parameters": {"type": "object", "properties": {"cmd": {"type": "string"}}, "required": ["cmd"]}},
      {"type": "custom", "name": "apply_patch", "description": "Edit files",
       "format": {"type": "grammar", "syntax": "lark", "definition": "start: begin_patch hunk+ end_patch"}}]}]})";

// Builds the opening request; only the stream flag varies. The top level asks for high effort and
// the closing configuration_update for medium, so the two disagree on purpose, and neither may
// show in a converted body.
std::string first_turn(bool stream) {
  return std::string(R"({"model": "gpt-5-codex", "stream": )") + (stream ? "true" : "false") +
         R"(, "store": false, "tool_choice": "auto", "parallel_tool_calls": false,
    "reasoning": {"effort": "high", "summary": "auto"}, "include": ["reasoning.encrypted_content"],
    "prompt_cache_key": "019b-session",
    "input": [)" +
         kDeclarations + R"(,
      {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "Sandbox: workspace-write"}]},
      {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "Fix the typo"}]},
      {"type": "configuration_update", "reasoning": {"effort": "medium"}}]})";
}

// The member order matters: map has to be constructed before the two aliases, because their
// initialisers pass it to namespace_alias, which records each alias in it. Moving map below them
// would hand over an object that does not exist yet. After construction it holds both namespaced
// tools and serves as the base of the expected tool map.
struct Aliases {
  ToolMap map;
  std::string exec = namespace_alias("functions", "exec_command", map);
  std::string patch = namespace_alias("functions", "apply_patch", map);
};

// The same schema as in kDeclarations, with its members in the sorted order in which the converter
// writes them.
constexpr const char* kExecSchema =
    R"({"properties":{"cmd":{"type":"string"}},"required":["cmd"],"type":"object"})";
// A custom tool takes free text and has no JSON schema, so it is offered as a function with one
// required string called input. Its grammar format has no counterpart here and disappears.
constexpr const char* kCustomSchema =
    R"({"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"})";

TEST(CodexItems, FirstTurnDeclaresTheItemsToolsUnderAliases) {
  Aliases names;
  ToolMap expected_map = names.map;
  // Custom tools are remembered under their alias, not their plain name, since the alias is the
  // only name the target model sees.
  expected_map.custom_tools = {names.patch};

  auto chat = convert_request(parse_json(first_turn(true)), P::Responses, P::ChatCompletions, "up");
  ASSERT_TRUE(chat) << chat.error().message();
  // The developer message turns into a system message, and each description gains the namespaced
  // name and the namespace's own description: "functions.exec_command: Local tools", then "Run a
  // command" on the next line. The store, include, reasoning and prompt_cache_key members leave no
  // trace. Streaming adds stream_options so that usage is reported. The strict flag is kept for
  // exec_command, where it was given, and is not invented for apply_patch.
  EXPECT_EQ(
      chat->body.text(),
      std::string(
          R"({"messages":[{"content":[{"text":"Sandbox: workspace-write","type":"text"}],"role":"system"},)"
          R"({"content":[{"text":"Fix the typo","type":"text"}],"role":"user"}],)"
          R"("model":"up","parallel_tool_calls":false,"stream":true,"stream_options":{"include_usage":true},)"
          R"("tool_choice":"auto","tools":[)"
          R"({"function":{"description":"functions.exec_command: Local tools\nRun a command","name":")") +
          names.exec + R"(","parameters":)" + kExecSchema +
          R"(,"strict":false},"type":"function"},)" +
          R"({"function":{"description":"functions.apply_patch: Local tools\nEdit files","name":")" +
          names.patch + R"(","parameters":)" + kCustomSchema + R"(},"type":"function"}]})");
  EXPECT_EQ(chat->tool_map, expected_map);

  auto messages = convert_request(parse_json(first_turn(false)), P::Responses, P::Messages, "up");
  ASSERT_TRUE(messages) << messages.error().message();
  // For messages the developer text leaves the conversation and becomes the top-level system list.
  // The parallel_tool_calls value is inverted, false turning into disable_parallel_tool_use true,
  // and is placed inside tool_choice. The strict flag has no place in this shape and is dropped.
  // The tool map has to equal the one for chat completions, because aliases do not depend on the
  // target.
  EXPECT_EQ(
      messages->body.text(),
      std::string(
          R"({"messages":[{"content":[{"text":"Fix the typo","type":"text"}],"role":"user"}],"model":"up",)"
          R"("stream":false,"system":[{"text":"Sandbox: workspace-write","type":"text"}],)"
          R"("tool_choice":{"disable_parallel_tool_use":true,"type":"auto"},"tools":[)"
          R"({"description":"functions.exec_command: Local tools\nRun a command","input_schema":)") +
          kExecSchema + R"(,"name":")" + names.exec + R"("},)" +
          R"({"description":"functions.apply_patch: Local tools\nEdit files","input_schema":)" +
          kCustomSchema + R"(,"name":")" + names.patch + R"("}]})");
  EXPECT_EQ(messages->tool_map, expected_map);

  // Relayed unchanged to a responses model, items and all.
  auto same = convert_request(parse_json(first_turn(true)), P::Responses, P::Responses, "up");
  ASSERT_TRUE(same);
  // The expected value is the original request with only its model replaced. Both sides are
  // compared as parsed values, so the order of members and the spacing do not matter here, unlike
  // in the comparisons above.
  bj::value relayed = parse_json(first_turn(true));
  relayed.as_object()["model"] = "up";
  EXPECT_EQ(parse_json(same->body.text()), relayed);
  // No tool was renamed or rewrapped, so there is nothing to undo in the answer.
  EXPECT_TRUE(same->tool_map.empty());
}

TEST(CodexItems, FollowUpTurnCarriesTheCustomToolCallAndItsOutput) {
  // The follow-up repeats the declarations and adds one call of each kind, each directly followed
  // by its output. Calls carry the namespace and the plain name separately, so conversion has to
  // join them into the same alias that the declaration received.
  const std::string body =
      R"({"model": "gpt-5-codex", "input": [)" + std::string(kDeclarations) + R"(,
      {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "Fix the typo"}]},
      {"type": "reasoning", "summary": [], "encrypted_content": "gAAA"},
      {"type": "custom_tool_call", "namespace": "functions", "name": "apply_patch", "call_id": "call_1",
       "input": "*** Begin Patch\n*** End Patch"},
      {"type": "custom_tool_call_output", "call_id": "call_1", "output": "Done"},
      {"type": "function_call", "namespace": "functions", "name": "exec_command", "call_id": "call_2",
       "arguments": "{\"cmd\":\"git diff\"}"},
      {"type": "function_call_output", "call_id": "call_2", "output": "diff --git"},
      {"type": "configuration_update", "reasoning": {"effort": "low"}}]})";
  Aliases names;

  auto chat = convert_request(parse_json(body), P::Responses, P::ChatCompletions, "up");
  ASSERT_TRUE(chat) << chat.error().message();
  // The reasoning item vanishes. The patch text is wrapped as {"input": ...} and then written as a
  // JSON string, so its line break ends up escaped twice. The arguments of exec_command are
  // already a JSON string and pass as they are. Since an output stands between the two calls, they
  // stay in separate assistant messages rather than being merged into one.
  EXPECT_EQ(
      json::write(members(*chat).at("messages")),
      R"([{"content":[{"text":"Fix the typo","type":"text"}],"role":"user"},)"
      R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"input\":\"*** Begin Patch\\n*** End Patch\"}","name":")" +
          names.patch +
          R"("},"id":"call_1","type":"function"}]},)"
          R"({"content":"Done","role":"tool","tool_call_id":"call_1"},)"
          R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"cmd\":\"git diff\"}","name":")" +
          names.exec +
          R"("},"id":"call_2","type":"function"}]},)"
          R"({"content":"diff --git","role":"tool","tool_call_id":"call_2"}])");
  // The declarations are read again on this turn: conversion keeps nothing from an earlier
  // request.
  EXPECT_EQ(members(*chat).at("tools").as_array().size(), 2u);

  auto messages = convert_request(parse_json(body), P::Responses, P::Messages, "up");
  ASSERT_TRUE(messages) << messages.error().message();
  // Here the tool input is a JSON object and not a string, so the patch text is escaped only once
  // and the arguments of call_2 are parsed. Each output becomes a tool_result inside a user
  // message, tied to its call by tool_use_id.
  EXPECT_EQ(
      json::write(members(*messages).at("messages")),
      R"([{"content":[{"text":"Fix the typo","type":"text"}],"role":"user"},)"
      R"({"content":[{"id":"call_1","input":{"input":"*** Begin Patch\n*** End Patch"},"name":")" +
          names.patch +
          R"(","type":"tool_use"}],"role":"assistant"},)"
          R"({"content":[{"content":[{"text":"Done","type":"text"}],"is_error":false,"tool_use_id":"call_1","type":"tool_result"}],"role":"user"},)"
          R"({"content":[{"id":"call_2","input":{"cmd":"git diff"},"name":")" +
          names.exec +
          R"(","type":"tool_use"}],"role":"assistant"},)"
          R"({"content":[{"content":[{"text":"diff --git","type":"text"}],"is_error":false,"tool_use_id":"call_2","type":"tool_result"}],"role":"user"}])");
}

// Item tools follow the top-level ones in item order and meet the same
// checks and messages; the items themselves leave nothing in the conversation.
TEST(CodexItems, ItemToolsTakeTheTopLevelPath) {
  // Reduces a conversion to one comparable line: each tool name followed by a space, then a bar,
  // then the messages. With tools a, b and c and no messages that is "a b c | []"; without a tools
  // member the line begins at the bar. A refusal is returned as text too, so one table can hold
  // both outcomes.
  auto tool_names = [](std::string_view body) -> std::string {
    auto result = convert_request(parse_json(body), P::Responses, P::ChatCompletions, "up");
    if (!result) return "error: " + result.error().message();
    std::string out;
    // The members are kept in a local object because the tools pointer below points into it and
    // has to stay valid throughout the loop.
    const bj::object converted = members(*result);
    if (const bj::value* tools = converted.if_contains("tools")) {
      for (const bj::value& tool : tools->as_array()) {
        out += std::string(tool.at("function").at("name").as_string()) + " ";
      }
    }
    return out + "| " + json::write(converted.at("messages"));
  };
  ToolMap map;
  // Computed with a map of its own, so the match in the table also shows that an alias follows
  // from the two names and not from what was converted before.
  const std::string exec = namespace_alias("functions", "exec_command", map);
  struct Case {
    const char* body;
    std::string expected;
  };
  // An item whose tools member is absent or is not an array is skipped, but a namespace whose
  // tools are not an array is refused. A namespace lacking its name is refused for that. The
  // duplicate case declares "a" once at the top level and once in an item, which shows that the
  // conflict check spans both sources.
  const Case cases[] = {
      {R"({"tools":[{"type":"function","name":"a"}],"input":[
           {"type":"additional_tools","tools":[{"type":"function","name":"b"}]},
           {"type":"additional_tools","tools":[{"type":"custom","name":"c"}]}]})",
       "a b c | []"},
      // A plain name equal to a namespaced one's does not collide: the alias differs.
      {R"({"tools":[{"type":"function","name":"exec_command"}],"input":[{"type":"additional_tools","tools":[
           {"type":"namespace","name":"functions","tools":[{"type":"function","name":"exec_command"}]}]}]})",
       "exec_command " + exec + " | []"},
      {R"({"input":[{"type":"additional_tools","tools":"none"},{"type":"additional_tools"},{"role":"user","content":"hi"}]})",
       R"(| [{"content":[{"text":"hi","type":"text"}],"role":"user"}])"},
      {R"({"tools":[{"type":"function","name":"a"}],"input":[{"type":"additional_tools","tools":[{"type":"function","name":"a"}]}]})",
       refusal("Conflicting tool names after namespace conversion")},
      {R"({"input":[{"type":"additional_tools","tools":[{"type":"namespace","tools":[]}]}]})",
       refusal(missing("name"))},
      {R"({"input":[{"type":"additional_tools","tools":[{"type":"namespace","name":"n"}]}]})",
       refusal("Namespace tools must be an array")},
      {R"({"input":[{"type":"additional_tools","tools":[{"type":"namespace","name":"n","tools":[{"type":"web_search"}]}]}]})",
       refusal(unsupported("nested namespace tool type"))},
      {R"({"input":[{"type":"additional_tools","tools":[{"type":"function"}]}]})",
       refusal(missing("name"))},
      // The hosted web search stays refused, in an item as at the top level.
      {R"({"input":[{"type":"additional_tools","tools":[{"type":"web_search","name":"web_search"}]}]})",
       refusal(unsupported("web_search"))},
      // Other unknown items are still refused.
      {R"({"input":[{"type":"tool_search_output","tools":[]}]})",
       refusal(unsupported("tool_search_output"))},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_names(c.body), c.expected) << c.body;
}

// A configuration update's members are treated as the top-level ones: what a
// converted request never carries goes, what it cannot carry is refused, and
// what it would carry is refused rather than guessed against the top level.
TEST(CodexItems, ConfigurationUpdateMembers) {
  struct Case {
    const char* item;
    std::string expected;
  };
  // The first two cases convert to a plain empty request. The model "other" does not displace
  // "up"; effort and verbosity are dropped; background false, a text format of type text and a
  // null temperature count as if they were not given. Background true and n of 2 meet the usual
  // refusals. An empty tools array is still refused, so there presence alone decides, not content.
  const Case cases[] = {
      {R"({"type":"configuration_update","reasoning":{"effort":"low"},"model":"other","text":{"verbosity":"low"},"background":false})",
       R"({"messages":[],"model":"up","stream":false})"},
      {R"({"type":"configuration_update","text":{"format":{"type":"text"}},"temperature":null})",
       R"({"messages":[],"model":"up","stream":false})"},
      {R"({"type":"configuration_update","background":true})", refusal(unsupported("background"))},
      {R"({"type":"configuration_update","n":2})",
       refusal(unsupported("multiple choices (n > 1)"))},
      {R"({"type":"configuration_update","previous_response_id":"resp_1"})",
       refusal(unsupported("server-side conversation references; send the full input history"))},
      {R"({"type":"configuration_update","temperature":0.2})",
       refusal(unsupported("temperature in configuration_update"))},
      {R"({"type":"configuration_update","tools":[]})",
       refusal(unsupported("tools in configuration_update"))},
      {R"({"type":"configuration_update","text":{"format":{"type":"json_object"}}})",
       refusal(unsupported("text.format in configuration_update"))},
  };
  for (const auto& c : cases) {
    // The update is the only input item, so any message in the result would have come from the
    // update itself.
    EXPECT_EQ(
        convert(std::string(R"({"input":[)") + c.item + "]}", P::Responses, P::ChatCompletions),
        c.expected)
        << c.item;
  }
}

}  // namespace
}  // namespace vantrel::protocol::request
