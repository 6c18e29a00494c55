// Rendering of a Completion as the body or item a client of a given protocol
// expects. The same functions serve whole answers and the events of the
// converting stream bridge, so ids, item shapes and usage match in both.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json.hpp"
#include "protocol/response/completion.hpp"
#include "protocol/response/members.hpp"

namespace vantrel::protocol::response {
namespace {

// Serves finish_words, which derives a tool-call stop from the outputs instead of trusting the
// upstream's own finish text.
bool has_tool_call(const Completion& completion) {
  return std::any_of(completion.outputs.begin(), completion.outputs.end(),
                     [](const Output& o) { return o.tool_call() != nullptr; });
}

// The neutral finish in one protocol's words. `finish` from a chat upstream
// can be any text; only "length" and "content_filter" mean something special.
struct FinishWords {
  const char* chat;
  const char* messages;
  // True in exactly the rows where `incomplete_reason` is set; responses_body reads one for
  // "status" and the other for the details, so they must change together.
  bool incomplete;
  const char* incomplete_reason;  // responses "incomplete_details.reason"; null when complete
};

// The order of the tests matters: a cut-off or filtered answer is reported as such even when it
// holds tool calls. With finish "length" and one call, a chat client reads "length", not
// "tool_calls". Any other finish is ignored, so an upstream's "tool_calls" without a call in the
// outputs becomes "stop".
FinishWords finish_words(const Completion& completion) {
  if (completion.finish == "content_filter")
    return {"content_filter", "refusal", true, "content_filter"};
  if (completion.finish == "length") return {"length", "max_tokens", true, "max_output_tokens"};
  if (has_tool_call(completion)) return {"tool_calls", "tool_use", false, nullptr};
  return {"stop", "end_turn", false, nullptr};
}

// A chat message has one content string and a separate call list, so the order between texts and
// calls is lost, while the order within each is kept.
bj::value chat_body(const Completion& completion) {
  std::string content;
  bj::array tool_calls;
  for (const Output& output : completion.outputs) {
    if (const Output::Text* text = output.text()) {
      // Joined without a separator: outputs "Hel" and "lo" become "Hello".
      content += text->text;
    } else if (const Output::ToolCall* call = output.tool_call()) {
      // `arguments` goes out as JSON text, unparsed, which is why this renderer cannot fail and
      // the messages one can.
      tool_calls.push_back(bj::object{
          {"id", call->id},
          {"type", "function"},
          {"function", bj::object{{"name", call->name}, {"arguments", call->arguments}}},
      });
    }
  }
  bj::object message{{"role", "assistant"}};
  // Also taken when there are text outputs but all of them are empty.
  if (content.empty()) {
    message["content"] = nullptr;
  } else {
    message["content"] = content;
  }
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);

  return bj::object{
      {"id", completion.id},
      {"object", "chat.completion"},
      {"created", completion.created},
      {"model", completion.model},
      {"choices", bj::array{bj::object{
                      {"index", 0},
                      {"message", std::move(message)},
                      {"finish_reason", finish_words(completion).chat},
                  }}},
      {"usage", completion.usage.value(Protocol::ChatCompletions)},
  };
}

// Blocks follow the output order, and an empty text still gets its own block.
Result<bj::value> messages_body(const Completion& completion) {
  bj::array content;
  for (const Output& output : completion.outputs) {
    if (const Output::Text* text = output.text()) {
      content.push_back(bj::object{{"type", "text"}, {"text", text->text}});
    } else if (const Output::ToolCall* call = output.tool_call()) {
      // "input" is a JSON value here, not text, so the arguments are parsed again. A parse failure
      // leaves the function at once and the blocks built so far are dropped.
      bj::value input = VANTREL_TRY(json::parse(call->arguments));
      content.push_back(bj::object{
          {"type", "tool_use"},
          {"id", call->id},
          {"name", call->name},
          {"input", std::move(input)},
      });
    }
  }
  return bj::object{
      {"id", completion.id},           {"type", "message"},
      {"role", "assistant"},           {"model", completion.model},
      {"content", std::move(content)}, {"stop_reason", finish_words(completion).messages},
      {"stop_sequence", nullptr},      {"usage", completion.usage.value(Protocol::Messages)},
  };
}

Result<bj::value> responses_body(const Completion& completion, const request::ToolMap& tools,
                                 bool done) {
  const FinishWords words = finish_words(completion);
  bj::array output;
  // While in progress, "output" stays an empty array even if outputs have already arrived.
  if (done) {
    for (std::size_t i = 0; i < completion.outputs.size(); ++i) {
      // The position in `outputs` is passed on because item() builds the item's id from it.
      output.push_back(VANTREL_TRY(completion.item(i, tools, true)));
    }
  }
  bj::value incomplete_details = nullptr;
  // A null reason leaves the details null, as for a plain "stop".
  if (words.incomplete_reason) incomplete_details = bj::object{{"reason", words.incomplete_reason}};

  // "parallel_tool_calls", "tool_choice", "tools" and "store" are constants; a Completion holds
  // nothing of the request to fill them from.
  return bj::object{
      {"id", completion.id},
      {"object", "response"},
      {"created_at", completion.created},
      {"model", completion.model},
      {"status", !done              ? "in_progress"
                 : words.incomplete ? "incomplete"
                                    : "completed"},
      {"error", nullptr},
      {"incomplete_details", std::move(incomplete_details)},
      {"output", std::move(output)},
      {"usage", done ? completion.usage.value(Protocol::Responses) : bj::value(nullptr)},
      {"parallel_tool_calls", true},
      {"tool_choice", "auto"},
      {"tools", bj::array{}},
      {"store", false},
  };
}

// A custom tool was declared upstream as a function taking one string member
// "input"; the client expects that string back as the call's free-form input.
Result<std::string> custom_input(const Output::ToolCall& call) {
  // Arguments of {"input":"ls -l"} yield the text ls -l.
  bj::value arguments = VANTREL_TRY(json::parse(call.arguments));
  const bj::value* input = detail::member(arguments, "input");
  if (!input || !input->is_string())
    return fail("Custom tool arguments must include a string input");
  // Copied by length, since the string belongs to `arguments`, which ends with this call.
  return std::string(input->get_string().data(), input->get_string().size());
}

}  // namespace

// Only the responses branch uses `tools` and `done`; chat and messages clients get tool names as
// the upstream wrote them.
Result<bj::value> Completion::value(Protocol client, const request::ToolMap& tools,
                                    bool done) const {
  switch (client) {
    case Protocol::ChatCompletions:
      return chat_body(*this);
    case Protocol::Messages:
      return messages_body(*this);
    case Protocol::Responses:
      return responses_body(*this, tools, done);
  }
  // Reached only when `client` holds none of the enumerators.
  return fail("Unknown client protocol");
}

Result<bj::value> Completion::item(std::size_t index, const request::ToolMap& tools,
                                   bool done) const {
  // An index past the end is a caller's bug; at() stops it instead of
  // reading past the list.
  const Output& output = outputs.at(index);
  // Item status depends on `done` alone, so an answer cut off by length still has "completed"
  // items.
  const char* status = done ? "completed" : "in_progress";

  if (const Output::Text* text = output.text()) {
    bj::array content;
    if (done) {
      content.push_back(bj::object{
          {"type", "output_text"},
          {"text", text->text},
          {"annotations", bj::array{}},
          {"logprobs", bj::array{}},
      });
    }
    // The id is derived from the completion's id and the index, so the in-progress and finished
    // forms of one output carry the same id.
    return bj::object{
        {"id", fmt::format("msg_{}_{}", id, index)},
        {"type", "message"},
        {"role", "assistant"},
        {"status", status},
        {"content", std::move(content)},
    };
  }

  // An output is either a text or a tool call, and text was ruled out above, so the pointer is not
  // null.
  const Output::ToolCall& call = *output.tool_call();
  bj::object item;
  // The custom-tool set records names as sent upstream, so the test comes
  // before an alias is mapped back.
  if (tools.custom_tools.contains(call.name)) {
    std::string input;
    // Skipped while in progress: arguments that are still arriving are not yet whole JSON, and
    // parsing them would fail.
    if (done) input = VANTREL_TRY(custom_input(call));
    item = bj::object{
        {"type", "custom_tool_call"}, {"id", fmt::format("ctc_{}_{}", id, index)},
        {"call_id", call.id},         {"name", call.name},
        {"input", std::move(input)},  {"status", status},
    };
  } else {
    // The arguments stay JSON text and are not checked here.
    item = bj::object{
        {"type", "function_call"},
        {"id", fmt::format("fc_{}_{}", id, index)},
        {"call_id", call.id},
        {"name", call.name},
        {"arguments", done ? call.arguments : std::string()},
        {"status", status},
    };
  }
  // Applies to both item kinds and replaces the name set above: an alias mapped to the pair
  // "files", "read" gives namespace "files" and name "read". Without an alias the item has no
  // "namespace" member.
  if (auto alias = tools.aliases.find(call.name); alias != tools.aliases.end()) {
    item["namespace"] = alias->second.first;
    item["name"] = alias->second.second;
  }
  return item;
}

}  // namespace vantrel::protocol::response
