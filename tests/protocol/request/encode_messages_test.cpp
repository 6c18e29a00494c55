/*
 * Checks how a list of messages made of typed parts is written as the conversation of each target
 * protocol, and how a single part becomes a content block. Small builders make the input, and two
 * wrappers turn the outcome into one string, either the JSON text or "error: " with the message,
 * so a success and a refusal are compared alike. The conversation tests go through the whole
 * encoder, while the content tests call the block writer and the plain-text joiner directly. Whole
 * texts are compared, so member order and spacing count. The tests share no state and can run in
 * any order.
 */
#include "protocol/request/encode_messages.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

Part text_part(std::string t) {
  return Part::Text{std::move(t)};
}
// The tool name is fixed, so each expected call shows "f". The arguments are JSON kept as text,
// which lets a test pass empty or broken JSON on purpose.
Part call(std::string id, std::string args = "{}") {
  return Part::ToolCall{std::move(id), "f", std::move(args)};
}
// The content is a list of parts, not a string, so tests can put images, calls or even another
// result inside a result.
Part result(std::string id, std::vector<Part> content, bool is_error = false) {
  return Part::ToolResult{std::move(id), std::move(content), is_error};
}
Message msg(std::string role, std::vector<Part> parts) {
  return Message{std::move(role), std::move(parts)};
}

// "conversation" or "conversation system=[...]" when a system list was written.
std::string encode(const std::vector<Message>& messages, P target) {
  // A refusal becomes text in the same form that refusal() gives, so callers need one EXPECT_EQ
  // for both outcomes.
  auto encoded = encode_messages(messages, target);
  if (!encoded) return "error: " + encoded.error().message();
  std::string out = encoded->conversation;
  // The suffix appears only when a system list was written. An expected text without it therefore
  // also proves that nothing was moved out of the conversation.
  if (!encoded->system.empty()) out += " system=" + encoded->system;
  return out;
}

// One part written as a content block, or "error: " and the refusal.
std::string block(const Part& part, P target, std::string_view role) {
  std::string out;
  // On failure the text gathered in the buffer is ignored and only the message is returned.
  auto written = write_content(out, part, target, role);
  return written ? out : "error: " + written.error().message();
}

TEST(EncodeMessages, SystemPromptPlacementAndRoles) {
  const std::vector<Message> conversation = {msg("system", {text_part("S")}),
                                             msg("user", {text_part("U")})};
  // A Messages target takes system text out of the conversation into a list of its own. The other
  // two targets keep it in place as a message with the role "system".
  EXPECT_EQ(
      encode(conversation, P::Messages),
      R"([{"content":[{"text":"U","type":"text"}],"role":"user"}] system=[{"text":"S","type":"text"}])");
  EXPECT_EQ(
      encode(conversation, P::ChatCompletions),
      R"([{"content":[{"text":"S","type":"text"}],"role":"system"},{"content":[{"text":"U","type":"text"}],"role":"user"}])");
  EXPECT_EQ(
      encode(conversation, P::Responses),
      R"([{"content":[{"text":"S","type":"input_text"}],"role":"system"},{"content":[{"text":"U","type":"input_text"}],"role":"user"}])");

  // The role "developer" is treated as "system" for all three targets, and the original name isn't
  // kept.
  const std::vector<Message> developer = {msg("developer", {text_part("D")})};
  EXPECT_EQ(encode(developer, P::ChatCompletions),
            R"([{"content":[{"text":"D","type":"text"}],"role":"system"}])");
  EXPECT_EQ(encode(developer, P::Responses),
            R"([{"content":[{"text":"D","type":"input_text"}],"role":"system"}])");
  EXPECT_EQ(encode(developer, P::Messages), R"([] system=[{"text":"D","type":"text"}])");

  for (P target : {P::ChatCompletions, P::Responses, P::Messages}) {
    // Role names are matched exactly, so "User" is refused. "tool" is refused too, although chat
    // output uses it, because those messages are made from result parts and not from a role. The
    // good first message shows that one bad role fails the entire list.
    for (const char* role : {"tool", "function", "User", ""}) {
      EXPECT_EQ(encode({msg("user", {text_part("ok")}), msg(role, {text_part("x")})}, target),
                refusal(std::string("Unsupported role: ") + role));
    }
    // A message without parts disappears, whatever its role.
    EXPECT_EQ(encode({msg("user", {}), msg("assistant", {})}, target), "[]") << name(target);
  }
}

TEST(EncodeMessages, MessagesTargetMergesConsecutiveRoles) {
  // Eight messages become three turns. The system message leaves the conversation, so the user
  // messages on both sides of it become neighbours, and "next" lands in the same turn as the
  // results of c1 and c2. Blocks keep their order inside a merged turn.
  const std::vector<Message> conversation = {
      msg("user", {text_part("q")}),
      msg("assistant", {text_part("let me look")}),
      msg("assistant", {call("c1", R"({"p":"a"})")}),
      msg("assistant", {call("c2", "{}")}),
      msg("user", {result("c1", {text_part("A")})}),
      msg("user", {result("c2", {text_part("B")}, true)}),
      msg("system", {text_part("late system")}),
      msg("user", {text_part("next")}),
  };
  EXPECT_EQ(
      encode(conversation, P::Messages),
      R"([{"content":[{"text":"q","type":"text"}],"role":"user"},)"
      R"({"content":[{"text":"let me look","type":"text"},{"id":"c1","input":{"p":"a"},"name":"f","type":"tool_use"},{"id":"c2","input":{},"name":"f","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":[{"text":"A","type":"text"}],"is_error":false,"tool_use_id":"c1","type":"tool_result"},{"content":[{"text":"B","type":"text"}],"is_error":true,"tool_use_id":"c2","type":"tool_result"},{"text":"next","type":"text"}],"role":"user"}])"
      R"( system=[{"text":"late system","type":"text"}])");
}

TEST(EncodeMessages, MessagesTargetParsesToolArguments) {
  // Messages carries the arguments as a JSON value under "input", so the text has to parse, and an
  // empty string isn't valid JSON. Only the start of the error is compared, which leaves the rest
  // of the wording free.
  auto empty = encode({msg("assistant", {call("c", "")})}, P::Messages);
  EXPECT_TRUE(empty.starts_with("error: invalid JSON")) << empty;
  auto broken = encode({msg("assistant", {call("c", "{\"a\":")})}, P::Messages);
  EXPECT_TRUE(broken.starts_with("error: invalid JSON")) << broken;
  // The other targets carry the text unchecked.
  EXPECT_EQ(encode({msg("assistant", {call("c", "")})}, P::Responses),
            R"([{"arguments":"","call_id":"c","name":"f","type":"function_call"}])");
}

TEST(EncodeMessages, ChatTargetLayout) {
  struct Case {
    std::vector<Message> messages;
    // A null pointer stands for the refusal of non-text tool results, which the loop fills in.
    const char* expected;
  };
  // Each result becomes a "tool" message of its own, and the text after it goes into a separate
  // user message. An assistant turn holding only calls has null content. A result's content is one
  // string: "a" and "b" with the error flag give "Tool error: a\nb", since the flag has no member
  // of its own, and an empty result gives an empty string.
  const Case cases[] = {
      {{msg("user", {result("c1", {text_part("out")}), text_part("and then")})},
       R"([{"content":"out","role":"tool","tool_call_id":"c1"},{"content":[{"text":"and then","type":"text"}],"role":"user"}])"},
      {{msg("assistant", {text_part("calling"), call("c1", R"({"a":1})")})},
       R"([{"content":[{"text":"calling","type":"text"}],"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"c1","type":"function"}]}])"},
      {{msg("assistant", {call("c1"), call("c2")})},
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"},{"function":{"arguments":"{}","name":"f"},"id":"c2","type":"function"}]}])"},
      // Tool calls always form an assistant turn, whichever role carried them.
      {{msg("user", {call("c1")})},
       R"([{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]}])"},
      // Parallel calls read one message per call share one assistant turn, so
      // the tool messages that follow answer the turn that holds their calls.
      {{msg("assistant", {text_part("t")}), msg("assistant", {call("c1")}),
        msg("assistant", {call("c2")}),
        msg("user", {result("c1", {text_part("r1")}), result("c2", {text_part("r2")})}),
        msg("assistant", {call("c3")})},
       R"([{"content":[{"text":"t","type":"text"}],"role":"assistant"},)"
       R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"f"},"id":"c2","type":"function"}]},)"
       R"({"content":"r1","role":"tool","tool_call_id":"c1"},{"content":"r2","role":"tool","tool_call_id":"c2"},)"
       R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c3","type":"function"}]}])"},
      {{msg("user", {result("c1", {text_part("a"), text_part("b")}, true)})},
       R"([{"content":"Tool error: a\nb","role":"tool","tool_call_id":"c1"}])"},
      {{msg("user", {result("c1", {})})}, R"([{"content":"","role":"tool","tool_call_id":"c1"}])"},
      {{msg("user", {result("c1", {Part::Image{"http://i"}})})}, nullptr},
      {{msg("user", {result("c1", {call("x")})})}, nullptr},
  };
  for (const auto& c : cases) {
    std::string expected =
        c.expected ? c.expected : refusal(unsupported("non-text tool results for this upstream"));
    EXPECT_EQ(encode(c.messages, P::ChatCompletions), expected);
  }
}

TEST(EncodeMessages, ResponsesTargetLayout) {
  // Calls are items beside the messages, not inside them, so text, call, text becomes three items.
  // Merging the two texts would lose the place of the call between them.
  EXPECT_EQ(encode({msg("assistant", {text_part("a"), call("c1"), text_part("b")})}, P::Responses),
            R"([{"content":[{"text":"a","type":"output_text"}],"role":"assistant"},)"
            R"({"arguments":"{}","call_id":"c1","name":"f","type":"function_call"},)"
            R"({"content":[{"text":"b","type":"output_text"}],"role":"assistant"}])");
  // With an image among its parts the output is a list of typed blocks, which a chat target can't
  // take.
  EXPECT_EQ(
      encode({msg("user",
                  {text_part("see"), result("c1", {text_part("x"), Part::Image{"http://i"}})})},
             P::Responses),
      R"([{"content":[{"text":"see","type":"input_text"}],"role":"user"},)"
      R"({"call_id":"c1","output":[{"text":"x","type":"input_text"},{"image_url":"http://i","type":"input_image"}],"type":"function_call_output"}])");
  // An error result is flattened into one string that starts with "Tool error: ", so its parts
  // must all be text. That is why an image is accepted in a normal result but refused in a failed
  // one.
  EXPECT_EQ(
      encode({msg("user", {result("c1", {text_part("x"), text_part("y")}, true)})}, P::Responses),
      R"([{"call_id":"c1","output":"Tool error: x\ny","type":"function_call_output"}])");
  EXPECT_EQ(encode({msg("user", {result("c1", {Part::Image{"http://i"}}, true)})}, P::Responses),
            refusal(unsupported("non-text tool results for this upstream")));
  EXPECT_EQ(encode({msg("user", {result("c1", {call("x")})})}, P::Responses),
            refusal(unsupported("nested tool calls")));
}

// Messages content can't hold a call or a result inside a result. A call in a system message gets
// the same refusal, while an image inside a result is fine.
TEST(EncodeMessages, NestedToolPartsAreRefusedForMessagesTarget) {
  EXPECT_EQ(encode({msg("user", {result("c1", {result("c0", {})})})}, P::Messages),
            refusal(unsupported("nested tool calls")));
  EXPECT_EQ(encode({msg("system", {call("c1")})}, P::Messages),
            refusal(unsupported("nested tool calls")));
  EXPECT_EQ(
      encode({msg("user", {result("c1", {Part::Image{"data:image/gif;base64,R0"}})})}, P::Messages),
      R"([{"content":[{"content":[{"source":{"data":"R0","media_type":"image/gif","type":"base64"},"type":"image"}],"is_error":false,"tool_use_id":"c1","type":"tool_result"}],"role":"user"}])");
}

TEST(EncodeContent, ImagesPerTarget) {
  struct Case {
    const char* url;
    P target;
    std::string expected;
  };
  // Only Messages takes a data URL apart. The media type is all the text between "data:" and
  // ";base64,", so "image/png;name=a" stays whole. A data URL without base64 is refused there,
  // while Chat and Responses pass the URL on untouched.
  const Case cases[] = {
      {"https://x/y.png", P::ChatCompletions,
       R"({"image_url":{"url":"https://x/y.png"},"type":"image_url"})"},
      {"https://x/y.png", P::Responses, R"({"image_url":"https://x/y.png","type":"input_image"})"},
      {"https://x/y.png", P::Messages,
       R"({"source":{"type":"url","url":"https://x/y.png"},"type":"image"})"},
      {"data:image/png;base64,AAA", P::Messages,
       R"({"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"})"},
      {"data:image/png;name=a;base64,AAA", P::Messages,
       R"({"source":{"data":"AAA","media_type":"image/png;name=a","type":"base64"},"type":"image"})"},
      {"data:image/svg+xml,<svg/>", P::Messages, refusal(unsupported("non-base64 data URLs"))},
      {"data:image/svg+xml,<svg/>", P::ChatCompletions,
       R"({"image_url":{"url":"data:image/svg+xml,<svg/>"},"type":"image_url"})"},
      {"data:image/svg+xml,<svg/>", P::Responses,
       R"({"image_url":"data:image/svg+xml,<svg/>","type":"input_image"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block(Part::Image{c.url}, c.target, "user"), c.expected) << c.url;
  }
}

TEST(EncodeContent, FilesAndTextsPerTarget) {
  // The file content is a data URL. Chat and Responses copy it whole, and Messages splits it into
  // media type and data and writes the file name as "title". For Messages the type must be PDF, so
  // the text/plain file below is refused.
  const Part pdf = Part::File{"r.pdf", "data:application/pdf;base64,JVBE"};
  EXPECT_EQ(
      block(pdf, P::ChatCompletions, "user"),
      R"({"file":{"file_data":"data:application/pdf;base64,JVBE","filename":"r.pdf"},"type":"file"})");
  EXPECT_EQ(
      block(pdf, P::Responses, "user"),
      R"({"file_data":"data:application/pdf;base64,JVBE","filename":"r.pdf","type":"input_file"})");
  EXPECT_EQ(
      block(pdf, P::Messages, "user"),
      R"({"source":{"data":"JVBE","media_type":"application/pdf","type":"base64"},"title":"r.pdf","type":"document"})");
  EXPECT_EQ(block(Part::File{"x", "data:text/plain;base64,aGk="}, P::Messages, "user"),
            refusal(unsupported("invalid PDF data")));
  // For Responses the role picks the block type: assistant text is "output_text", and user or
  // system text is "input_text". Messages uses "text" for the assistant as well.
  EXPECT_EQ(block(text_part("t"), P::Responses, "assistant"),
            R"({"text":"t","type":"output_text"})");
  EXPECT_EQ(block(text_part("t"), P::Responses, "system"), R"({"text":"t","type":"input_text"})");
  EXPECT_EQ(block(text_part("t"), P::Messages, "assistant"), R"({"text":"t","type":"text"})");
}

TEST(EncodeContent, PlainJoinsTextsOnly) {
  EXPECT_EQ(plain({}).value(), "");
  // An empty text still counts as a part and gets its separator, hence two newlines between "a"
  // and "c".
  EXPECT_EQ(plain({text_part("a"), text_part(""), text_part("c")}).value(), "a\n\nc");
  auto refused = plain({text_part("a"), Part::File{"f", "data:application/pdf;base64,"}});
  // Stops the test here on an unexpected success, since the next line reads the error. That line
  // compares the bare message, without the "error: " prefix the wrappers add.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), unsupported("non-text tool results for this upstream"));
}

}  // namespace
}  // namespace vantrel::protocol::request
