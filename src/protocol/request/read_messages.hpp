#pragma once
// Reading a client's conversation into neutral messages.
//
// Reading is strict: every block or item that cannot cross protocols without
// losing meaning is refused with a message naming it; only reasoning content
// is dropped. The reader never looks at the target protocol.

#include <boost/json/value.hpp>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/client_body.hpp"
#include "protocol/request/message.hpp"

namespace vantrel::protocol::request {

// Reads one content value: null gives no parts, a string one text, an array
// one part per block (reasoning blocks give none); anything else fails.
// "tool_use" and "tool_result" blocks are read only for a messages client.
[[nodiscard]] Result<std::vector<Part>> parts(const bj::value& content, Protocol client);

// The input item in which a responses client restates settings mid-session:
// {"type": "configuration_update", "reasoning": {...}}. It is no turn of the
// conversation; convert_request treats its members as top-level members.
inline constexpr std::string_view kConfigurationUpdateItem = "configuration_update";

// Receives each message as it is read; a failure it returns ends the reading.
using MessageSink = std::function<Result<void>(Message&&)>;

// Reads the whole conversation of `body`, sent by a `client` agent, in order,
// handing each message to `out` as soon as it is read: the system prompt or
// instructions first, then one message per chat or messages element, or per
// responses input item ("additional_tools" and "configuration_update" items
// give none). Stops at the first failure.
[[nodiscard]] Result<void> read_messages(const ClientBody& body, Protocol client,
                                         const MessageSink& out);
// The same, all messages at once.
[[nodiscard]] Result<std::vector<Message>> read_messages(const ClientBody& body, Protocol client);

}  // namespace vantrel::protocol::request
