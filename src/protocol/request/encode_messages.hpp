#pragma once
// Writing the neutral conversation in the target protocol's wire format:
// where the system prompt goes, how tool calls and results are laid out,
// which turns merge, and how each content part is written.
//
// The conversation is written as JSON text, one message at a time, as the
// client's body is read: a message is written (or merged into the turn
// before it) and no longer needed once it is added. Objects are written with
// their keys in ascending byte order, as `json::write` writes them.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/message.hpp"

namespace vantrel::protocol::request {

// Writes a conversation for `target` as one JSON array appended to a text:
// chat or messages message objects, or responses input items. Roles other
// than "system", "developer", "user" and "assistant" are refused; a
// messages target merges consecutive messages of one role and moves system
// messages to a list of its own. After a failure the text written so far is
// no conversation and the writer is not used again.
class ConversationWriter {
 public:
  // Appends the array's opening to `out`, which must outlive the writer.
  ConversationWriter(Protocol target, std::string& out);

  [[nodiscard]] Result<void> add(const Message& message);
  // Ends the array.
  void finish();
  // The content blocks of the system prompt as a JSON array, empty when
  // there are none; only a messages target has them. After `finish`.
  std::string take_system() && { return std::move(system_); }

 private:
  // The turn written last, still open for what the next message may merge
  // into it.
  enum class Open {
    none,
    turn,        // a messages-target turn: `{"content":[...` of `open_role_`
    tool_calls,  // a chat assistant message: `...,"tool_calls":[...`
  };

  Result<void> add_for_messages(const Message& message, std::string_view role);
  Result<void> add_for_chat(const Message& message, std::string_view role);
  Result<void> add_for_responses(const Message& message, std::string_view role);
  // Closes the open turn and starts the next element of the array.
  void next_element();
  void close_open();
  // Writes `pending` as one message of `role`, and empties it.
  Result<void> flush(std::vector<const Part*>& pending, std::string_view role);

  Protocol target_;
  std::string& out_;
  bool first_ = true;  // no element written yet
  Open open_ = Open::none;
  std::string open_role_;
  std::string system_;  // system blocks written so far, without the brackets
  // Reused from message to message.
  std::vector<const Part*> pending_;
  std::string calls_;
};

// The whole conversation of `messages` at once (see ConversationWriter).
struct EncodedMessages {
  std::string conversation;  // a JSON array
  std::string system;        // a JSON array, or empty when no system blocks were written
};
[[nodiscard]] Result<EncodedMessages> encode_messages(const std::vector<Message>& messages,
                                                      Protocol target);

// Appends one part as one content block of a message of `role`. Tool calls
// and results cannot be content blocks here and are refused as nested.
[[nodiscard]] Result<void> write_content(std::string& out, const Part& part, Protocol target,
                                         std::string_view role);

// The text of a tool result for targets that take tool output as a string:
// the texts joined by line feeds. Any other part is refused.
[[nodiscard]] Result<std::string> plain(const std::vector<Part>& parts);

}  // namespace vantrel::protocol::request
