// A coding-agent conversation of realistic size (several hundred KB: a long
// system prompt, dozens of tools, a long history of tool calls with file
// contents, and screenshots) converted each way.

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

constexpr int kTools = 40;
// The counts expected in the round-trip test are computed from these two constants. The number of
// turns also sets the number of screenshots, which is 4 for 120 turns.
constexpr int kTurns = 120;

// Deterministic filler: source-like text with quotes, newlines and non-ASCII.
std::string filler(std::size_t bytes, int seed) {
  static const char* kLines[] = {"fn main() {\n", "    let s = \"héllo\";\t// \\path\n",
                                 "    println!(\"{}\", s);\n", "}\n",
                                 "# comment with ünïcode → arrows\n"};
  std::string out;
  // Whole lines are appended, so the text can run past the requested size by part of a line, and a
  // size of 0 gives an empty string. The seed picks the first line, so seeds that differ by 5 give
  // the same text. It must not be negative, because it indexes the table.
  for (int i = seed; out.size() < bytes; ++i) out += kLines[i % 5];
  return out;
}

// The size counts output characters, not decoded bytes. The sizes used here, 500, 40000 and 60000,
// are multiples of 4, so the text needs no padding.
std::string base64_blob(std::size_t bytes, int seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(bytes, 'A');
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  for (char& c : out) {
    // Unsigned arithmetic wraps by definition, so the sequence is repeatable. The round-trip test
    // relies on that when it builds the same blob again for comparison. The character is taken
    // from the higher bits because the low bits of such a generator repeat after short cycles.
    state = state * 1103515245u + 12345u;
    c = kAlphabet[(state >> 16) % 64];
  }
  return out;
}

bj::value schema(int i) {
  return bj::object{
      {"type", "object"},
      {"properties",
       bj::object{
           {"path", bj::object{{"type", "string"}, {"description", filler(300, i)}}},
           {"limit", bj::object{{"type", "integer"}, {"minimum", 1}}},
           {"flags", bj::object{{"type", "array"}, {"items", bj::object{{"type", "string"}}}}}}},
      {"required", bj::array{"path"}}};
}

// A messages-protocol body in the form a round trip through another
// protocol reproduces exactly: content always as block arrays, tool results
// with an explicit is_error false, no reasoning blocks.
bj::value claude_code_body() {
  bj::array tools;
  for (int i = 0; i < kTools; ++i) {
    tools.push_back(bj::object{{"name", "tool_" + std::to_string(i)},
                               {"description", filler(400, i)},
                               {"input_schema", schema(i)}});
  }
  bj::array messages;
  for (int turn = 0; turn < kTurns; ++turn) {
    // The turn number in front keeps the texts distinct, because the filler alone repeats every
    // five turns.
    bj::array user{bj::object{{"type", "text"},
                              {"text", "Step " + std::to_string(turn) + ": " + filler(200, turn)}}};
    // Turns 0, 30, 60 and 90 carry a screenshot, placed after the text.
    if (turn % 30 == 0) {
      user.push_back(bj::object{{"type", "image"},
                                {"source", bj::object{{"type", "base64"},
                                                      {"media_type", "image/png"},
                                                      {"data", base64_blob(40000, turn)}}}});
    }
    // Turn 0 has no earlier calls to answer. In the chat form results become separate messages
    // ahead of the user's text, so putting them first here lets the way back merge them in the
    // same order.
    if (turn > 0) {
      // The previous turn's tool results come first in the user turn.
      bj::array with_results;
      for (int k = 0; k < 2; ++k) {
        // The id names the turn that made the call: in turn 5 the results answer toolu_4_0 and
        // toolu_4_1.
        with_results.push_back(bj::object{
            {"type", "tool_result"},
            {"tool_use_id", "toolu_" + std::to_string(turn - 1) + "_" + std::to_string(k)},
            {"content", bj::array{bj::object{{"type", "text"}, {"text", filler(1500, turn + k)}}}},
            {"is_error", false}});
      }
      for (auto& block : user) with_results.push_back(std::move(block));
      user = std::move(with_results);
    }
    messages.push_back(bj::object{{"role", "user"}, {"content", std::move(user)}});

    // The text comes before the calls. A chat message keeps the two in separate members that don't
    // record which came first, so another order couldn't be restored.
    bj::array assistant{
        bj::object{{"type", "text"}, {"text", "I'll inspect " + std::to_string(turn)}}};
    // Two calls per turn exercise parallel calls. The tool number wraps around, so turn 39 uses
    // tool_39 and tool_0, and each name exists in the tool list.
    for (int k = 0; k < 2; ++k) {
      assistant.push_back(bj::object{
          {"type", "tool_use"},
          {"id", "toolu_" + std::to_string(turn) + "_" + std::to_string(k)},
          {"name", "tool_" + std::to_string((turn + k) % kTools)},
          {"input",
           bj::object{{"path", "src/file_" + std::to_string(turn) + ".rs"}, {"limit", 200}}}});
    }
    messages.push_back(bj::object{{"role", "assistant"}, {"content", std::move(assistant)}});
  }
  // Answers the two calls of the last turn, which no later turn of the loop does. It holds only
  // results, so in the chat form it adds two tool messages and no user message.
  messages.push_back(bj::object{
      {"role", "user"},
      {"content",
       bj::array{bj::object{{"type", "tool_result"},
                            {"tool_use_id", "toolu_" + std::to_string(kTurns - 1) + "_0"},
                            {"content", bj::array{bj::object{{"type", "text"}, {"text", "done"}}}},
                            {"is_error", false}},
                 bj::object{{"type", "tool_result"},
                            {"tool_use_id", "toolu_" + std::to_string(kTurns - 1) + "_1"},
                            {"content", bj::array{bj::object{{"type", "text"}, {"text", "done"}}}},
                            {"is_error", false}}}}});
  // The model is the same "up" that convert_value passes as the target model, otherwise the body
  // could not come back identical.
  return bj::object{{"model", "up"},
                    {"max_tokens", 32000},
                    {"stream", true},
                    {"temperature", 1},
                    {"system", bj::array{bj::object{{"type", "text"}, {"text", filler(30000, 7)}}}},
                    {"tools", std::move(tools)},
                    {"tool_choice", bj::object{{"type", "auto"}}},
                    {"messages", std::move(messages)}};
}

// A refused conversion is recorded as a test failure with both protocol names and the message. The
// caller then goes on with a null value.
bj::value convert_value(const bj::value& body, P client, P target) {
  auto result = convert_request(body, client, target, "up");
  EXPECT_TRUE(result) << name(client) << " -> " << name(target) << ": "
                      << (result ? "" : result.error().message());
  return result ? bj::value(members(*result)) : bj::value();
}

TEST(LargeConversation, MessagesBodyRoundTripsThroughChatAndResponses) {
  const bj::value original = claude_code_body();
  const std::string expected = json::write(original);
  // Guards the size the test is meant for. The 238 long tool results bring at least 357,000
  // characters by themselves, so shrinking the turns or the filler much would trip this check.
  ASSERT_GT(expected.size(), 300'000u);

  // Convert from the written text, as the gateway does.
  const bj::value parsed = parse_json(expected);
  const bj::value chat = convert_value(parsed, P::Messages, P::ChatCompletions);
  const bj::value responses = convert_value(parsed, P::Messages, P::Responses);

  // Every turn survives: 1 system + per turn one user message, one assistant
  // message with two tool calls, and two tool messages after the first.
  const auto& chat_messages = chat.at("messages").as_array();
  // For 120 turns this is 481: one system message, 120 user and 120 assistant messages, and 240
  // tool messages. Of the tool messages 238 come from turns 1 to 119 and two from the closing
  // message.
  EXPECT_EQ(chat_messages.size(), 1u + kTurns * 2 + kTurns * 2);
  EXPECT_EQ(chat.at("tools").as_array().size(), static_cast<std::size_t>(kTools));
  // Index 0 is the system message, so index 1 is the user message of turn 0. That turn has no
  // results, which puts its image right after the text. The media type and the data are joined
  // back into one data URL.
  EXPECT_EQ(json::write(chat_messages[1].at("content").as_array()[1]),
            R"({"image_url":{"url":"data:image/png;base64,)" + base64_blob(40000, 0) +
                R"("},"type":"image_url"})");

  // Back to the messages protocol, nothing is lost or reordered; members the
  // intermediate protocol added ("stream_options", "store") are not carried.
  bj::value back_from_chat = convert_value(chat, P::ChatCompletions, P::Messages);
  bj::value back_from_responses = convert_value(responses, P::Responses, P::Messages);
  // Comparing the written texts also catches changes in the order of messages, blocks and tools,
  // which a check of counts would miss.
  EXPECT_EQ(json::write(back_from_chat), expected);
  EXPECT_EQ(json::write(back_from_responses), expected);

  // Chat and responses forms of the same conversation convert into each other.
  EXPECT_EQ(json::write(convert_value(chat, P::ChatCompletions, P::Responses)),
            json::write(responses));
}

// A responses-client body (Codex style): instructions, namespace tools, a
// custom patch tool, function and custom tool calls with outputs, a screenshot.
bj::value codex_body() {
  bj::array nested;
  // The names run from op_0 to op_9. The calls further down pick a name by the turn number modulo
  // 10, so this count must stay at 10 or more.
  for (int i = 0; i < 10; ++i) {
    nested.push_back(bj::object{{"type", "function"},
                                {"name", "op_" + std::to_string(i)},
                                {"description", filler(200, i)},
                                {"parameters", schema(i)}});
  }
  // Two plain entries and one namespace with ten functions flatten to the 12 tools that the test
  // expects.
  bj::array tools{bj::object{{"type", "function"},
                             {"name", "shell"},
                             {"description", filler(2000, 1)},
                             {"parameters", schema(1)},
                             {"strict", false}},
                  bj::object{{"type", "custom"},
                             {"name", "apply_patch"},
                             {"description", "Patch files"},
                             {"format", bj::object{{"type", "grammar"},
                                                   {"syntax", "lark"},
                                                   {"definition", filler(3000, 2)}}}},
                  bj::object{{"type", "namespace"},
                             {"name", "mcp__repo"},
                             {"description", "Repository tools"},
                             {"tools", std::move(nested)}}};
  bj::array input{
      bj::object{
          {"type", "message"},
          {"role", "developer"},
          {"content", bj::array{bj::object{{"type", "input_text"}, {"text", filler(8000, 3)}}}}},
      bj::object{{"type", "message"},
                 {"role", "user"},
                 {"content",
                  bj::array{bj::object{{"type", "input_text"}, {"text", "Fix the failing test"}},
                            bj::object{{"type", "input_image"},
                                       {"image_url",
                                        "data:image/jpeg;base64," + base64_blob(60000, 9)}}}}}};
  // The remainder by 3 picks the kind of call: 34 turns patch through the custom tool, 33 call a
  // namespaced function and 33 call "shell". The counts in the test below depend on this split.
  for (int turn = 0; turn < 100; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    // Reasoning items add no message to either converted body: the expected counts of 202 and 303
    // leave no room for them.
    input.push_back(bj::object{{"type", "reasoning"},
                               {"id", "rs_" + std::to_string(turn)},
                               {"summary", bj::array{}},
                               {"encrypted_content", base64_blob(500, turn)}});
    if (turn % 3 == 0) {
      input.push_back(bj::object{{"type", "custom_tool_call"},
                                 {"call_id", id},
                                 {"name", "apply_patch"},
                                 {"input", "*** Begin Patch\n" + filler(800, turn)}});
      input.push_back(
          bj::object{{"type", "custom_tool_call_output"}, {"call_id", id}, {"output", "Done"}});
    } else if (turn % 3 == 1) {
      // The namespace and the short name are separate members here, which is what makes an alias
      // necessary in a protocol with flat tool names.
      input.push_back(bj::object{{"type", "function_call"},
                                 {"call_id", id},
                                 {"namespace", "mcp__repo"},
                                 {"name", "op_" + std::to_string(turn % 10)},
                                 {"arguments", R"({"path":"a"})"}});
      input.push_back(bj::object{
          {"type", "function_call_output"}, {"call_id", id}, {"output", filler(1500, turn)}});
    } else {
      input.push_back(bj::object{{"type", "function_call"},
                                 {"call_id", id},
                                 {"name", "shell"},
                                 {"arguments", R"({"path":"ls -la"})"}});
      input.push_back(bj::object{
          {"type", "function_call_output"}, {"call_id", id}, {"output", filler(1500, turn)}});
    }
    // This text follows the turn's result, so the next turn's call comes right after it. For
    // Messages the two then share one assistant turn.
    input.push_back(
        bj::object{{"type", "message"},
                   {"role", "assistant"},
                   {"content", bj::array{bj::object{{"type", "output_text"},
                                                    {"text", "Next " + std::to_string(turn)}}}}});
  }
  return bj::object{{"model", "gpt-5-codex"},
                    {"instructions", filler(20000, 5)},
                    {"stream", true},
                    {"store", false},
                    {"reasoning", bj::object{{"effort", "high"}}},
                    {"include", bj::array{"reasoning.encrypted_content"}},
                    {"tools", std::move(tools)},
                    {"tool_choice", "auto"},
                    {"parallel_tool_calls", true},
                    {"input", std::move(input)}};
}

TEST(LargeConversation, ResponsesBodyWithNamespacesConvertsToMessagesAndChat) {
  const std::string text = json::write(codex_body());
  ASSERT_GT(text.size(), 300'000u);
  const bj::value body = parse_json(text);

  auto to_messages = convert_request(body, P::Responses, P::Messages, "claude");
  ASSERT_TRUE(to_messages) << to_messages.error().message();
  const ToolMap& map = to_messages->tool_map;
  // Only the ten namespaced functions get an alias. "shell" and "apply_patch" keep their names.
  EXPECT_EQ(map.aliases.size(), 10u);
  // The custom tool is called through an ordinary "tool_use" block after conversion, so its name
  // is kept in this set to tell it from function tools.
  EXPECT_EQ(map.custom_tools, std::set<std::string>{"apply_patch"});

  const bj::object out = members(*to_messages);
  EXPECT_EQ(out.at("tools").as_array().size(), 12u);
  EXPECT_EQ(out.at("system").as_array().size(), 2u);  // instructions and the developer message
  // The user's request, then an assistant turn and a user turn (the result)
  // per call, the assistant text of one turn merged with the next call, and
  // the last text on its own.
  const auto& messages = out.at("messages").as_array();
  // That makes 202. It is an assertion because the checks below index into the list. Without
  // merging, each text would stand apart from the call that follows it.
  ASSERT_EQ(messages.size(), 1u + 100 * 2 + 1);
  std::size_t calls = 0, aliased = 0, results = 0;
  for (const auto& message : messages) {
    for (const auto& block : message.at("content").as_array()) {
      if (protocol::text(block, "type") == "tool_use") {
        ++calls;
        // The alias map is looked up by the name written in the block, so a hit means a namespaced
        // call was written under its alias. Each hit adds 1, giving 33 for the turns whose
        // remainder by 3 is 1.
        aliased += map.aliases.contains(std::string(protocol::text(block, "name")));
      }
      results += protocol::text(block, "type") == "tool_result";
    }
  }
  EXPECT_EQ(calls, 100u);
  EXPECT_EQ(aliased, 33u);
  EXPECT_EQ(results, 100u);
  EXPECT_EQ(json::write(messages[0].at("content").as_array()[1].at("source").at("media_type")),
            R"("image/jpeg")");
  // Index 1 is the assistant turn for turn 0, where no earlier text precedes the call, so the call
  // is block 0. Custom tools take free text but "input" has to be JSON, so the patch is wrapped in
  // an object with a single "input" member.
  EXPECT_EQ(json::write(messages[1].at("content").as_array()[0].at("input")),
            json::write(bj::object{{"input", "*** Begin Patch\n" + filler(800, 0)}}));

  auto to_chat = convert_request(body, P::Responses, P::ChatCompletions, "gpt");
  ASSERT_TRUE(to_chat) << to_chat.error().message();
  // The tool map must not depend on the target, so the same aliases and custom names are expected
  // for Chat as for Messages.
  EXPECT_EQ(to_chat->tool_map, map);
  // system, developer-as-system, user, then per turn call, result, text.
  EXPECT_EQ(members(*to_chat).at("messages").as_array().size(), 3u + 100 * 3);
}

}  // namespace
}  // namespace vantrel::protocol::request
