// The `vantrel` binary serves Codex's default requests, whose tools arrive
// in an "additional_tools" input item, on a chat-completions model and on a
// messages model: the upstream sees the tools under aliases, and the agent
// gets its custom tool call back under the declared name and namespace,
// streamed and not; a follow-up turn with the call and its output converts.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "e2e/forward_support.hpp"
#include "protocol/request/namespace_tools.hpp"
#include "proxy/stream_events.hpp"

namespace vantrel::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The line break matters: it is escaped once or twice on the way through JSON and must come back
// as a real one.
constexpr const char* kPatch = "*** Begin Patch\n*** End Patch";

// Doubled braces are fmt's escape for single ones. more_input lands directly after the last input
// item, so a non-empty value must begin with a comma. The namespace holds one function tool and
// one custom tool, because only the custom one has to change its type for the upstream.
std::string codex_body(std::string_view model, bool stream, std::string_view more_input = "") {
  return fmt::format(
      R"({{"model":"{}","stream":{},"store":false,"tool_choice":"auto","parallel_tool_calls":true,
    "reasoning":{{"effort":"medium"}},"include":["reasoning.encrypted_content"],
    "input":[
      {{"type":"additional_tools","role":"developer","tools":[
        {{"type":"namespace","name":"functions","description":"Local tools","tools":[
          {{"type":"function","name":"exec_command","description":"Run","parameters":{{"type":"object","properties":{{"cmd":{{"type":"string"}}}}}}}},
          {{"type":"custom","name":"apply_patch","description":"Edit","format":{{"type":"grammar","syntax":"lark","definition":"start: x"}}}}]}}]}},
      {{"type":"message","role":"developer","content":[{{"type":"input_text","text":"Sandbox rules"}}]}},
      {{"type":"message","role":"user","content":[{{"type":"input_text","text":"Fix the typo"}}]}},
      {{"type":"configuration_update","reasoning":{{"effort":"medium"}}}}{}]}})",
      model, stream ? "true" : "false", more_input);
}

// The custom tool call the agent must get back, whatever the upstream.
void expect_restored_call(const bj::value& item) {
  // The upstream answers with an ordinary function call under an alias, so type, name and
  // namespace all have to be rebuilt. The input must be the bare patch text, no longer wrapped in
  // an object with an "input" member.
  EXPECT_EQ(item.at("type"), "custom_tool_call") << item;
  EXPECT_EQ(item.at("name"), "apply_patch");
  EXPECT_EQ(item.at("namespace"), "functions");
  EXPECT_EQ(item.at("call_id"), "call_1");
  EXPECT_EQ(item.at("input"), kPatch);
}

// The item of the stream's "response.output_item.done" event.
bj::value streamed_item(const std::string& stream) {
  // Walks the "data: " lines and returns the item of the first matching event. Each search resumes
  // after the prefix just found, so the loop always moves forward.
  for (std::size_t at = stream.find("data: "); at != std::string::npos;
       at = stream.find("data: ", at)) {
    at += 6;
    // If the last line has no newline, the length becomes huge and substr cuts it to the rest of
    // the text. Data that is not JSON, such as a closing "[DONE]", fails to parse and is skipped.
    auto event = json::parse(std::string_view(stream).substr(at, stream.find('\n', at) - at));
    if (event && event->is_object() && event->as_object().contains("type") &&
        event->at("type") == "response.output_item.done") {
      return event->at("item");
    }
  }
  // ADD_FAILURE records the failure without leaving the function, so a null value still has to be
  // returned.
  ADD_FAILURE() << "no output_item.done in\n" << stream;
  return {};
}

TEST(CodexItemsBinary, ChatAndMessagesModelsServeCodexToolsStreamedAndNot) {
  protocol::request::ToolMap names;
  // The expected aliases are computed rather than written out, so the test checks that the binary
  // agrees with this function without fixing their spelling.
  const std::string exec = protocol::request::namespace_alias("functions", "exec_command", names);
  const std::string patch = protocol::request::namespace_alias("functions", "apply_patch", names);
  // Written twice on purpose: in a chat completion "arguments" is a string that itself holds JSON.
  // The inner write gives {"input":"*** Begin Patch\n*** End Patch"}, and the outer one quotes
  // that, turning \n into \\n.
  const std::string arguments = json::write(bj::value(json::write(bj::object{{"input", kPatch}})));

  TempHome home;
  FakeUpstream chat;
  FakeUpstream anthropic;
  {
    // The inner block ends the store's life before the binary opens the same home.
    auto store = open_store(home);
    ASSERT_TRUE(store);
    configure(**store, [&](config::AppConfig& c) {
      c.providers.push_back(provider("chat", chat, "chat_completions"));
      c.providers.push_back(provider("anthropic", anthropic, "messages"));
      c.models.push_back(model("m1", "chat"));
      c.models.push_back(model("m2", "anthropic"));
    });
    ASSERT_TRUE((*store)->write_secret(config::provider_account("chat"), "sk-chat"));
    ASSERT_TRUE((*store)->write_secret(config::provider_account("anthropic"), "sk-anthropic"));
  }
  // Port 0 lets the system choose a free port, which is then read back from the process.
  VantrelProcess vantrel(home.path(), {"--port", "0"});
  auto port = vantrel.listening_port();
  ASSERT_TRUE(port) << vantrel.standard_error();
  // This key is what marks the requests as Codex's; the log rows at the end must name that agent.
  const std::string codex = "Authorization: Bearer vantrel-local-codex\r\n";

  // Chat-completions model, not streamed.
  chat.push(Reply::json(
      200,
      fmt::format(
          R"({{"id":"c1","object":"chat.completion","created":1,"model":"up","choices":[{{"index":0,"message":{{"role":"assistant","content":null,)"
          R"("tool_calls":[{{"id":"call_1","type":"function","function":{{"name":"{}","arguments":{}}}}}]}},"finish_reason":"tool_calls"}}],)"
          R"("usage":{{"prompt_tokens":10,"completion_tokens":5}}}})",
          patch, arguments)));
  auto plain = post(*port, "/v1/responses", codex_body("vantrel/model/m1", false), codex);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200) << plain->body;
  expect_restored_call(json::parse(plain->body)->at("output").at(0));
  ASSERT_EQ(chat.requests().size(), 1u);
  const bj::value sent = *json::parse(chat.requests()[0].body);
  // The tools keep their declared order, and the custom tool goes up as a function like the other
  // one.
  EXPECT_EQ(sent.at("tools").at(0).at("function").at("name"), bj::value(exec));
  EXPECT_EQ(sent.at("tools").at(1).at("function").at("name"), bj::value(patch));
  // Four input items become two messages: the developer and user texts remain, the tools move to
  // "tools", and the configuration update adds no message.
  EXPECT_EQ(sent.at("messages").as_array().size(), 2u);
  // The request asks for an effort twice, at the top level and in the configuration update, and
  // neither may add this member.
  EXPECT_FALSE(sent.as_object().contains("reasoning"));

  // Chat-completions model, streamed: the call's arguments arrive in pieces.
  const std::string tool_delta = fmt::format(
      R"({{"tool_calls":[{{"index":0,"id":"call_1","type":"function","function":{{"name":"{}","arguments":""}}}}]}})",
      patch);
  // Only the first piece carries the ID and the name; the later ones are tied to the call by index
  // 0 alone. The cut falls inside the patch text, after "*** Begin", so no piece is valid JSON by
  // itself.
  chat.push(Reply::sse(
      {chat_chunk(R"({"role":"assistant","content":null})"), chat_chunk(tool_delta),
       chat_chunk(
           R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"input\":\"*** Begin"}}]})"),
       chat_chunk(
           R"({"tool_calls":[{"index":0,"function":{"arguments":" Patch\\n*** End Patch\"}"}}]})"),
       chat_chunk("{}", "\"tool_calls\""), "data: [DONE]\n\n"}));
  auto streamed = post(*port, "/v1/responses", codex_body("vantrel/model/m1", true), codex);
  ASSERT_TRUE(streamed);
  ASSERT_EQ(streamed->status, 200) << streamed->body;
  expect_restored_call(streamed_item(streamed->body));

  // Messages model, not streamed.
  anthropic.push(Reply::json(
      200,
      fmt::format(
          R"({{"id":"m1","type":"message","role":"assistant","model":"up","content":[{{"type":"tool_use","id":"call_1","name":"{}",)"
          R"("input":{{"input":{}}}}}],"stop_reason":"tool_use","usage":{{"input_tokens":10,"output_tokens":5}}}})",
          patch, json::write(bj::value(kPatch)))));
  // On this protocol the tool input is an object, not a string holding JSON, so the patch in the
  // reply was encoded only once.
  auto on_messages = post(*port, "/v1/responses", codex_body("vantrel/model/m2", false), codex);
  ASSERT_TRUE(on_messages);
  ASSERT_EQ(on_messages->status, 200) << on_messages->body;
  expect_restored_call(json::parse(on_messages->body)->at("output").at(0));
  ASSERT_EQ(anthropic.requests().size(), 1u);
  const bj::value sent_messages = *json::parse(anthropic.requests()[0].body);
  // Here a tool's name sits directly on the tool, without the "function" wrapper of chat
  // completions.
  EXPECT_EQ(sent_messages.at("tools").at(1).at("name"), bj::value(patch));
  // The developer message becomes the first system block rather than a message.
  EXPECT_EQ(sent_messages.at("system").at(0).at("text"), "Sandbox rules");

  // Messages model, streamed.
  anthropic.push(Reply::sse(
      {"event: message_start\ndata: "
       "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
       "\"role\":\"assistant\",\"model\":\"up\",\"content\":[],\"stop_reason\":null,"
       "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n",
       "event: content_block_start\ndata: "
       "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
       "{\"type\":\"tool_use\",\"id\":\"call_1\",\"name\":\"" +
           patch + "\",\"input\":{}}}\n\n",
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"input\\\": \\\"*** "
       "Begin\"}}\n\n",
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\" Patch\\\\n*** End "
       "Patch\\\"}\"}}\n\n",
       "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
       "event: message_delta\ndata: "
       "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},"
       "\"usage\":{\"output_tokens\":5}}\n\n",
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}));
  // The pieces join to {"input": "*** Begin Patch\n*** End Patch"}. The space after the colon,
  // which the chat stream does not have, means that the text cannot be found by a fixed prefix.
  auto streamed_messages =
      post(*port, "/v1/responses", codex_body("vantrel/model/m2", true), codex);
  ASSERT_TRUE(streamed_messages);
  ASSERT_EQ(streamed_messages->status, 200) << streamed_messages->body;
  expect_restored_call(streamed_item(streamed_messages->body));

  // The follow-up turn: the call and its output go up under the alias.
  const std::string follow_up = fmt::format(
      R"(,{{"type":"custom_tool_call","namespace":"functions","name":"apply_patch","call_id":"call_1","input":{}}},)"
      R"({{"type":"custom_tool_call_output","call_id":"call_1","output":"Done"}})",
      json::write(bj::value(kPatch)));
  chat.push(Reply::json(200, chat_answer("patched")));
  auto next = post(*port, "/v1/responses", codex_body("vantrel/model/m1", false, follow_up), codex);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->status, 200) << next->body;
  // The third request to this upstream, after the plain and the streamed one; the two for the
  // messages model went to the other server.
  ASSERT_EQ(chat.requests().size(), 3u);
  const bj::value turn = *json::parse(chat.requests()[2].body);
  // Messages 0 and 1 are the developer and user texts, so the earlier call is message 2 and its
  // output message 3. The alias must match the one sent before, or the model would see a call to a
  // tool it was not offered.
  EXPECT_EQ(turn.at("messages").at(2).at("tool_calls").at(0).at("function").at("name"),
            bj::value(patch));
  // Compares the whole message, so an extra member would fail as well.
  EXPECT_EQ(turn.at("messages").at(3),
            (bj::value{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "Done"}}));

  // One row for each of the five posts above, whichever upstream served it.
  auto rows = wait_for_rows(home, 5);
  ASSERT_EQ(rows.size(), 5u);
  for (const config::RequestLog& row : rows) {
    EXPECT_EQ(row.status, "success") << row.error;
    EXPECT_EQ(row.agent, "codex");
    // A single attempt means that no request needed a retry to succeed.
    EXPECT_EQ(row.attempts.size(), 1u);
  }

  vantrel.signal(SIGTERM);
  EXPECT_EQ(vantrel.wait_exit(8s), 0);
  // Anything printed to standard error during the whole run fails the test, even if all the
  // answers were right.
  EXPECT_EQ(vantrel.standard_error(), "");
}

}  // namespace
}  // namespace vantrel::testing
