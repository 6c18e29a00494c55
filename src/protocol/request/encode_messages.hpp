#pragma once
// Writing the neutral conversation in the target protocol's wire format:
// where the system prompt goes, how tool calls and results are laid out,
// which turns merge, and how each content part is written.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/message.hpp"

namespace vantrel::protocol::request {

struct EncodedMessages {
  // Chat or messages message objects, or responses input items.
  bj::array conversation;
  // Content blocks of the system prompt; filled for a messages target only,
  // where system and developer messages leave the conversation.
  bj::array system;
};

// Encodes `messages` for `target`. Roles other than "system", "developer",
// "user" and "assistant" are refused; a messages target merges consecutive
// messages of one role. Nothing partial is returned on failure.
[[nodiscard]] Result<EncodedMessages> encode_messages(const std::vector<Message>& messages,
                                                      Protocol target);

// One part as one content block of a message of `role`. Tool calls and
// results cannot be content blocks here and are refused as nested.
[[nodiscard]] Result<bj::value> content(const Part& part, Protocol target, std::string_view role);

// An image URL (ordinary or base64 data URL) as the target's image block.
[[nodiscard]] Result<bj::value> image_content(std::string_view url, Protocol target);

// The text of a tool result for targets that take tool output as a string:
// the texts joined by line feeds. Any other part is refused.
[[nodiscard]] Result<std::string> plain(const std::vector<Part>& parts);

}  // namespace vantrel::protocol::request
