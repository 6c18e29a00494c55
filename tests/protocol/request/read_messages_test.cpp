/*
 * Checks how message content and whole request bodies are turned into messages and parts, for each
 * of the three client protocols. Most tests are tables: a row's JSON goes through read_parts or
 * read_body, which parse it, call the reader and flatten the outcome into one string to compare
 * with the expected one. The describe overloads do the flattening and call each other for nested
 * tool results. Refusals travel through the same string with an "error: " prefix, so a row can
 * expect either outcome. The nesting test alone skips the helpers and calls parts on a value built
 * in memory.
 */
#include "protocol/request/read_messages.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vantrel::protocol::request {
namespace {

using namespace testing;
using P = Protocol;

// A compact description of parts, so that table rows stay one line each.
std::string describe(const std::vector<Part>& parts);

// Tries the alternatives one by one and takes whatever is left to be a tool result. A new
// alternative needs its own branch above that point, or std::get throws std::bad_variant_access.
// Members not printed here are invisible to the tables, so a row cannot notice when they change.
std::string describe(const Part& part) {
  if (auto* t = std::get_if<Part::Text>(&part.kind)) return "text:" + t->text;
  if (auto* i = std::get_if<Part::Image>(&part.kind)) return "image:" + i->url;
  // The separators are not escaped, and an empty member still leaves its place visible: an empty
  // file name prints as "file:|" followed by the data.
  if (auto* f = std::get_if<Part::File>(&part.kind)) return "file:" + f->filename + "|" + f->data;
  if (auto* c = std::get_if<Part::ToolCall>(&part.kind))
    return "call:" + c->id + "|" + c->name + "|" + c->arguments;
  // The error mark appears only when the flag is set, and the brackets are printed even around
  // empty content, so a failed result without content reads "result:t|error[]".
  const auto& r = std::get<Part::ToolResult>(part.kind);
  return "result:" + r.id + (r.is_error ? "|error" : "") + "[" + describe(r.content) + "]";
}

// No parts give an empty string. A single empty text part gives "text:", so the two cases stay
// distinguishable in the tables.
std::string describe(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& part : parts) {
    // A non-empty out can stand for "not the first part" because each description starts with its
    // kind, even when the part itself is empty.
    if (!out.empty()) out += ", ";
    out += describe(part);
  }
  return out;
}

// Covers one content value without a message around it. The content is JSON text, so a plain
// string needs its quotes: R"("hi")" is text, while null without quotes is the JSON null.
std::string read_parts(std::string_view content, P client) {
  auto result = parts(parse_json(content), client);
  if (!result) return "error: " + result.error().message();
  return describe(*result);
}

std::string read_body(std::string_view body, P client) {
  // The parsed value is a named local so that it outlives both the view built on its object and
  // the reading below. The body must be a JSON object, because as_object accepts nothing else.
  bj::value value = parse_json(body);
  ClientBody view(value.as_object());
  auto result = read_messages(view, client);
  if (!result) return "error: " + result.error().message();
  std::string out;
  for (const Message& m : *result) {
    // Messages are joined with " / " and parts with ", ", which shows whether two parts share a
    // message or sit in separate ones. A message without parts still prints its role, as in "user:
    // ", while an empty list of messages gives an empty string.
    if (!out.empty()) out += " / ";
    out += m.role + ": " + describe(m.parts);
  }
  return out;
}

// One row of a table, used for single content values and for whole bodies alike. The expected text
// is a std::string, not a pointer, because many rows build it at run time and the row has to own
// it.
struct Case {
  const char* input;
  P client;
  std::string expected;
};

// Null and an empty array both yield no parts, but an empty string yields one empty text part. A
// missing or non-string type is refused with an empty name, whereas a missing or non-string text
// is read as empty. Thinking blocks vanish without a refusal. The first bad block decides the
// error: in the row with "bogus" and a bare image_url, the missing url is not reported.
TEST(ReadParts, ContentValuesAndBlocks) {
  const Case cases[] = {
      {"null", P::ChatCompletions, ""},
      {R"("")", P::ChatCompletions, "text:"},
      {R"("hi")", P::Messages, "text:hi"},
      {"[]", P::Responses, ""},
      {R"({"type":"text","text":"x"})", P::ChatCompletions,
       refusal("Message content must be text or an array")},
      {"5", P::Messages, refusal("Message content must be text or an array")},
      {"true", P::Responses, refusal("Message content must be text or an array")},
      {R"([{"text":"no type"}])", P::ChatCompletions, refusal(unsupported(""))},
      {R"([{"type":7}])", P::ChatCompletions, refusal(unsupported(""))},
      {R"(["bare string"])", P::Messages, refusal(unsupported(""))},
      {R"([{"type":"text"},{"type":"text","text":5}])", P::ChatCompletions, "text:, text:"},
      {R"([{"type":"input_text","text":"a"},{"type":"output_text","text":"b"},{"type":"refusal","refusal":"c"},{"type":"refusal"}])",
       P::Responses, "text:a, text:b, text:c, text:"},
      {R"([{"type":"thinking","thinking":"t"},{"type":"redacted_thinking","data":"d"},{"type":"text","text":"x"}])",
       P::Messages, "text:x"},
      {R"([{"type":"bogus"},{"type":"image_url"}])", P::ChatCompletions,
       refusal(unsupported("bogus"))},
      // Block types are shared by every protocol.
      {R"([{"type":"image","source":{"type":"url","url":"http://i"}}])", P::ChatCompletions,
       "image:http://i"},
      {R"([{"type":"input_text","text":"a"}])", P::Messages, "text:a"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run lists the failing rows together,
  // and the streamed input tells which row each belongs to.
  for (const auto& c : cases) EXPECT_EQ(read_parts(c.input, c.client), c.expected) << c.input;
}

// Where the URL sits depends on the block type: image_url wants an object with a url, input_image
// wants a plain string, and each refuses the other's form. Base64 sources are joined into a data
// URL, so image/jpeg and "/9j" become "data:image/jpeg;base64,/9j". An empty url or data counts as
// missing.
TEST(ReadParts, Images) {
  const Case cases[] = {
      {R"([{"type":"image_url","image_url":{"url":"http://x","detail":"low"}}])",
       P::ChatCompletions, "image:http://x"},
      {R"([{"type":"image_url","image_url":"http://x"}])", P::ChatCompletions,
       refusal(missing("url"))},
      {R"([{"type":"image_url","image_url":{"url":""}}])", P::ChatCompletions,
       refusal(missing("url"))},
      {R"([{"type":"input_image","image_url":"data:image/png;base64,QQ=="}])", P::Responses,
       "image:data:image/png;base64,QQ=="},
      {R"([{"type":"input_image","image_url":{"url":"http://x"}}])", P::Responses,
       refusal(missing("image_url"))},
      {R"([{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j"}}])",
       P::Messages, "image:data:image/jpeg;base64,/9j"},
      {R"([{"type":"image","source":{"type":"base64","data":"/9j"}}])", P::Messages,
       refusal(missing("media_type"))},
      {R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":""}}])",
       P::Messages, refusal(missing("data"))},
      {R"([{"type":"image","source":{"type":"url","url":"https://a/b.png"}}])", P::Messages,
       "image:https://a/b.png"},
      {R"([{"type":"image","source":{"type":"url"}}])", P::Messages, refusal(missing("url"))},
      {R"([{"type":"image","source":{"type":"file","file_id":"f"}}])", P::Messages,
       refusal(unsupported("file"))},
      {R"([{"type":"image"}])", P::Messages, refusal(unsupported(""))},
  };
  for (const auto& c : cases) EXPECT_EQ(read_parts(c.input, c.client), c.expected) << c.input;
}

// Only PDF data gets through, whichever block carries it. A missing name is treated differently by
// block: file is refused without a filename, while document falls back to "document.pdf" when the
// title is absent, yet keeps a title that is present but empty.
TEST(ReadParts, FilesAndDocuments) {
  // The form in which file data is expected from each block type. File blocks already carry this
  // data URL, while a document block brings the media type and "JVBE" separately and the reader
  // has to join them.
  const std::string pdf = "data:application/pdf;base64,JVBE";
  const Case cases[] = {
      {R"([{"type":"file","file":{"filename":"a.pdf","file_data":"data:application/pdf;base64,JVBE"}}])",
       P::ChatCompletions, "file:a.pdf|" + pdf},
      {R"([{"type":"file","file":{"filename":"a.pdf"}}])", P::ChatCompletions,
       refusal(missing("file_data"))},
      {R"([{"type":"file"}])", P::ChatCompletions, refusal(missing("file_data"))},
      {R"([{"type":"file","file":{"filename":"a.png","file_data":"data:image/png;base64,AA"}}])",
       P::ChatCompletions, refusal(unsupported("non-PDF file input"))},
      {R"([{"type":"file","file":{"file_data":"data:application/pdf;base64,JVBE"}}])",
       P::ChatCompletions, refusal(missing("filename"))},
      {R"([{"type":"input_file","filename":"b.pdf","file_data":"data:application/pdf;base64,JVBE"}])",
       P::Responses, "file:b.pdf|" + pdf},
      // The data is checked before the file name is looked at.
      {R"([{"type":"input_file","file_data":"data:image/png;base64,AA"}])", P::Responses,
       refusal(unsupported("non-PDF file input"))},
      {R"([{"type":"input_file","filename":"b.pdf"}])", P::Responses,
       refusal(missing("file_data"))},
      {R"([{"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}}])",
       P::Messages, "file:document.pdf|" + pdf},
      {R"([{"type":"document","title":"","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}}])",
       P::Messages, "file:|" + pdf},
      {R"([{"type":"document","title":"Spec","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}}])",
       P::Messages, "file:Spec|" + pdf},
      {R"([{"type":"document","source":{"type":"url","url":"https://a.pdf"}}])", P::Messages,
       refusal(unsupported("non-base64 PDF documents"))},
      {R"([{"type":"document","source":{"type":"base64","media_type":"text/plain","data":"aGk="}}])",
       P::Messages, refusal(unsupported("non-base64 PDF documents"))},
      {R"([{"type":"document","source":{"type":"base64","media_type":"application/pdf"}}])",
       P::Messages, refusal(missing("data"))},
  };
  for (const auto& c : cases) EXPECT_EQ(read_parts(c.input, c.client), c.expected) << c.input;
}

// The input of a tool_use is expected as JSON text with its keys sorted: {"b":[1,2.5],"a":"x"}
// comes out with "a" first, and an absent input becomes the text null. Only the boolean true marks
// a result as an error, not the string "true". The content of a tool_result obeys the same rules
// as message content, including the refusal of a bare object.
TEST(ReadParts, ToolBlocksOnlyForMessagesClients) {
  const Case cases[] = {
      {R"([{"type":"tool_use","id":"t","name":"n","input":{}}])", P::ChatCompletions,
       refusal(unsupported("tool_use"))},
      {R"([{"type":"tool_result","tool_use_id":"t"}])", P::Responses,
       refusal(unsupported("tool_result"))},
      {R"([{"type":"tool_use","id":"t","name":"n","input":{"b":[1,2.5],"a":"x"}}])", P::Messages,
       R"(call:t|n|{"a":"x","b":[1,2.5]})"},
      {R"([{"type":"tool_use","id":"t","name":"n"}])", P::Messages, "call:t|n|null"},
      {R"([{"type":"tool_use","name":"n","input":{}}])", P::Messages, refusal(missing("id"))},
      {R"([{"type":"tool_use","id":"t","name":"","input":{}}])", P::Messages,
       refusal(missing("name"))},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"out"}])", P::Messages,
       "result:t[text:out]"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"out","is_error":"true"}])",
       P::Messages, "result:t[text:out]"},
      {R"([{"type":"tool_result","tool_use_id":"t","is_error":true}])", P::Messages,
       "result:t|error[]"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url","url":"u"}}]}])",
       P::Messages, "result:t[text:a, image:u]"},
      {R"([{"type":"tool_result","content":"x"}])", P::Messages, refusal(missing("tool_use_id"))},
      {R"([{"type":"tool_result","tool_use_id":"t","content":{"a":1}}])", P::Messages,
       refusal("Message content must be text or an array")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_parts(c.input, c.client), c.expected) << c.input;
}

TEST(ReadParts, DeeplyNestedToolResultsAreBounded) {
  // Built by hand, not parsed, so the parser's own nesting limit does not apply.
  bj::value content = "leaf";
  // Each round wraps the previous content in one more tool_result, so the text "leaf" ends up
  // inside a thousand of them. Moving content into the block avoids copying the whole growing tree
  // in every round.
  for (int i = 0; i < 1000; ++i) {
    // The block has to be valid apart from its depth. Without a tool_use_id, the refusal could be
    // about the missing id instead.
    bj::value block =
        bj::object{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", std::move(content)}};
    // The array is needed because a bare object is refused as content, which would end the reading
    // before the depth matters.
    content = bj::array{std::move(block)};
  }
  auto result = parts(content, P::Messages);
  // This has to be an ASSERT: if the read succeeded, there would be no error to look at in the
  // next line.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Message content is nested too deeply");
}

// The system member becomes a leading system message for Messages clients and is ignored for Chat
// Completions. A messages member that is not a list counts as no messages. A tool message turns
// into a user message holding a result. Call arguments must be a string: {"x":1} given as an
// object is read as empty arguments, not refused. A function_call member is refused by its mere
// presence, even when it is null.
TEST(ReadMessages, ChatAndMessagesBodies) {
  const Case cases[] = {
      {R"({"messages":[{"role":"user","content":"hi"}],"system":"ignored for chat"})",
       P::ChatCompletions, "user: text:hi"},
      {R"({"system":"Sys","messages":[{"role":"user","content":"hi"}]})", P::Messages,
       "system: text:Sys / user: text:hi"},
      {R"({"system":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", P::Messages,
       "system: text:a, text:b"},
      {R"({"system":null,"messages":"not a list"})", P::Messages, ""},
      {R"({"system":5})", P::Messages, refusal("Message content must be text or an array")},
      {R"({"messages":[{"content":"x"}]})", P::ChatCompletions, refusal(missing("role"))},
      {R"({"messages":[{"role":"","content":"x"}]})", P::ChatCompletions, refusal(missing("role"))},
      {R"({"messages":["hi"]})", P::Messages, refusal(missing("role"))},
      {R"({"messages":[{"role":"user","content":null}]})", P::ChatCompletions, "user: "},
      {R"({"messages":[{"role":"tool","content":"out"}]})", P::ChatCompletions,
       refusal(missing("tool_call_id"))},
      {R"({"messages":[{"role":"tool","tool_call_id":"c","content":"out"}]})", P::ChatCompletions,
       "user: result:c[text:out]"},
      {R"({"messages":[{"role":"assistant","content":null,"tool_calls":[
           {"id":"a","type":"function","function":{"name":"f","arguments":"{}"}},
           {"id":"b","type":"function","function":{"name":"g","arguments":{"x":1}}}]}]})",
       P::ChatCompletions, "assistant: call:a|f|{}, call:b|g|"},
      {R"({"messages":[{"role":"assistant","content":"t","tool_calls":[{"id":"a","function":{"name":"f"}}]}]})",
       P::ChatCompletions, refusal(unsupported("non-function tool calls"))},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f"}}]}]})",
       P::ChatCompletions, refusal(missing("id"))},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"type":"function","id":"a","function":{}}]}]})",
       P::Messages, refusal(missing("name"))},
      {R"({"messages":[{"role":"assistant","content":"x","function_call":null}]})",
       P::ChatCompletions, refusal(unsupported("legacy function_call; use tool_calls"))},
      // The checks of one element run in the order role, content, tool-call id, tool calls, legacy
      // call.
      {R"({"messages":[{"content":5,"function_call":{}}]})", P::ChatCompletions,
       refusal(missing("role"))},
      {R"({"messages":[{"role":"tool","content":[{"type":"x"}]}]})", P::ChatCompletions,
       refusal(unsupported("x"))},
      {R"({"messages":[{"role":"tool","tool_calls":[{"type":"x"}]}]})", P::ChatCompletions,
       refusal(missing("tool_call_id"))},
      {R"({"messages":[{"role":"user","tool_calls":[{"type":"x"}],"function_call":{}}]})",
       P::ChatCompletions, refusal(unsupported("non-function tool calls"))},
      // Roles pass through reading unchecked; the encoder decides.
      {R"({"messages":[{"role":"function","content":"x"},{"role":"developer","content":"d"}]})",
       P::ChatCompletions, "function: text:x / developer: text:d"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body(c.input, c.client), c.expected) << c.input;
}

// Conversation references are refused unless they are null. Instructions that are empty or not a
// string add no message, but an empty input string still adds a user message with empty text. An
// item with a role needs no type, whereas a message item without a role is refused. Reasoning
// items are dropped. Each tool output becomes a user message of its own, so two outputs in a row
// give two messages. The input of a custom call is wrapped as a JSON object under "input", with
// quotes and newlines escaped.
TEST(ReadMessages, ResponsesBodies) {
  const Case cases[] = {
      {R"({"previous_response_id":null,"conversation":null,"input":"hi"})", P::Responses,
       "user: text:hi"},
      {R"({"previous_response_id":"resp_1","input":"hi"})", P::Responses,
       refusal(unsupported("server-side conversation references; send the full input history"))},
      {R"({"conversation":{"id":"c"}})", P::Responses,
       refusal(unsupported("server-side conversation references; send the full input history"))},
      {R"({"instructions":"Sys","input":""})", P::Responses, "system: text:Sys / user: text:"},
      {R"({"instructions":"","input":5})", P::Responses, ""},
      {R"({"instructions":{"x":1},"input":[]})", P::Responses, ""},
      {R"({"input":[{"role":"user","content":"a"},{"type":"message","role":"developer","content":[{"type":"input_text","text":"d"}]}]})",
       P::Responses, "user: text:a / developer: text:d"},
      {R"({"input":[{"type":"message","content":"a"}]})", P::Responses,
       refusal(unsupported("message"))},
      {R"({"input":[{"content":"a"}]})", P::Responses, refusal(unsupported(""))},
      {R"({"input":[{"type":"reasoning","summary":[]},{"role":"user","content":"a"}]})",
       P::Responses, "user: text:a"},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}"}]})",
       P::Responses, R"(assistant: call:c|f|{"a":1})"},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":{"a":1}}]})",
       P::Responses, "assistant: call:c|f|"},
      {R"({"input":[{"type":"function_call","name":"f"}]})", P::Responses,
       refusal(missing("call_id"))},
      {R"({"input":[{"type":"function_call","call_id":"c"}]})", P::Responses,
       refusal(missing("name"))},
      {R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"patch","input":"say \"hi\"\n"}]})",
       P::Responses, R"(assistant: call:c|patch|{"input":"say \"hi\"\n"})"},
      {R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"patch"}]})", P::Responses,
       R"(assistant: call:c|patch|{"input":""})"},
      {R"({"input":[{"type":"function_call_output","call_id":"c","output":"ok"},
                    {"type":"custom_tool_call_output","call_id":"d","output":[{"type":"input_text","text":"x"}]}]})",
       P::Responses, "user: result:c[text:ok] / user: result:d[text:x]"},
      {R"({"input":[{"type":"function_call_output","output":"ok"}]})", P::Responses,
       refusal(missing("call_id"))},
      {R"({"input":[{"type":"web_search_call","id":"w"}]})", P::Responses,
       refusal(unsupported("web_search_call"))},
      {R"({"input":[{"type":"item_reference","id":"w"}]})", P::Responses,
       refusal(unsupported("item_reference"))},
  };
  for (const auto& c : cases) EXPECT_EQ(read_body(c.input, c.client), c.expected) << c.input;
}

}  // namespace
}  // namespace vantrel::protocol::request
