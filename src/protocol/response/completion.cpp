#include "protocol/response/completion.hpp"

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace vantrel::protocol::response {

Completion Completion::create(std::string model) {
  Completion completion;
  completion.id = "resp_" + crypto::uuid_v4_simple();
  completion.model = std::move(model);
  completion.created = time::now_epoch_ms() / 1000;
  return completion;
}

Result<void> validate_tools(const Completion& completion) {
  for (const Output& output : completion.outputs) {
    const Output::ToolCall* call = output.tool_call();
    if (!call) continue;
    if (call->id.empty() || call->name.empty()) {
      return fail("Upstream tool call is missing its ID or name");
    }
    // Arguments are cut off mid-text when a stream breaks; one whole JSON
    // value is what every client expects to parse.
    if (!json::parse(call->arguments)) {
      return fail("Upstream returned incomplete or invalid tool arguments");
    }
  }
  return {};
}

}  // namespace vantrel::protocol::response
