// Decoding whole upstream answers and rendering them for every client.
//
// Input: an upstream body (JSON text), decoded as each upstream protocol and
// rendered for each client protocol, finished and in progress, with and
// without renamed tools. Property: an answer rendered for a client decodes
// again, read as that client's protocol, into the same texts (joined), tool
// calls (ids, names and arguments as JSON values), finish and usage.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "protocol/response/completion.hpp"

using namespace vantrel;
using namespace vantrel::protocol::response;
using fuzz::Protocol;

namespace {

// What a client must be told, in the terms every protocol shares.
std::string summary(const Completion& completion, bool with_usage) {
  std::string s = "text: ";
  for (const Output& output : completion.outputs) {
    if (const Output::Text* text = output.text()) s += text->text;
  }
  for (const Output& output : completion.outputs) {
    if (const Output::ToolCall* call = output.tool_call()) {
      auto arguments = json::parse(call->arguments);
      s += "\ncall " + call->id + " " + call->name + " " +
           (arguments ? json::write(*arguments) : "invalid " + call->arguments);
    }
  }
  // Only these two finishes mean something to every client.
  const bool special = completion.finish == "length" || completion.finish == "content_filter";
  s += "\nfinish: " + (special ? completion.finish : std::string("other"));
  if (with_usage) {
    s += "\nusage: " + std::to_string(completion.usage.input) + " " +
         std::to_string(completion.usage.output) + " " + std::to_string(completion.usage.cached);
  }
  return s;
}

// Tool names as a conversion for a responses client would have left them:
// every name becomes a custom tool or a namespaced alias.
protocol::request::ToolMap renamed_tools(const Completion& completion) {
  protocol::request::ToolMap tools;
  bool custom = true;
  for (const Output& output : completion.outputs) {
    if (const Output::ToolCall* call = output.tool_call()) {
      if (custom) {
        tools.custom_tools.insert(call->name);
      } else {
        tools.aliases[call->name] = {"fuzz_namespace", call->name + "_declared"};
      }
      custom = !custom;
    }
  }
  return tools;
}

void render_all(const Completion& completion) {
  const protocol::request::ToolMap none;
  const protocol::request::ToolMap renamed = renamed_tools(completion);
  for (Protocol client : fuzz::kProtocols) {
    (void)completion.value(client, renamed, false);
    (void)completion.value(client, renamed, true);
    (void)completion.value(client, none, false);
    auto rendered = completion.value(client, none, true);
    if (!rendered) continue;
    const std::string body = json::write(*rendered);
    auto parsed = json::parse(body);
    fuzz::require(parsed.has_value(), "a rendered answer is valid JSON", body);
    auto decoded = decode_response(*parsed, client, completion.model);
    fuzz::require(decoded.has_value(), "a rendered answer decodes as its own protocol",
                  [&] { return decoded ? body : decoded.error().message() + "\n" + body; });
    // A messages client counts cache reads apart from the input, which
    // cannot go below zero.
    const bool with_usage = completion.usage.cached <= completion.usage.input;
    const std::string before = summary(completion, with_usage);
    const std::string after = summary(*decoded, with_usage);
    fuzz::require(before == after, "a rendered answer decodes to the same completion", [&] {
      return std::string(fuzz::name(client)) + "\nbefore:\n" + before + "\nafter:\n" + after;
    });
  }
  for (std::size_t i = 0; i < completion.outputs.size(); ++i) {
    for (bool done : {false, true}) {
      (void)completion.item(i, none, done);
      (void)completion.item(i, renamed, done);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = fuzz::parse_json(fuzz::as_text(data, size));
  if (!body) return 0;
  for (Protocol upstream : fuzz::kProtocols) {
    auto completion = decode_response(*body, upstream, "fuzz-model");
    if (!completion) continue;
    fuzz::require(validate_tools(*completion).has_value(), "a decoded answer has valid tool calls");
    render_all(*completion);
  }
  return 0;
}
