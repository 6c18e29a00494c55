#pragma once
// Request bodies as coding agents send them, for the benchmarks.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::bench {

// A one-question chat-completions request.
std::string small_chat_body(std::string_view model, bool stream);

// A one-question messages request.
std::string small_messages_body(std::string_view model, bool stream);

// A messages request as a coding agent sends it deep into a session: a long
// system prompt, a dozen tools with JSON schemas, and a conversation of tool
// calls whose results hold source files, diffs and command output. Grows by
// whole turns until its JSON text is at least `size` bytes; always ends
// with the user's turn. Deterministic.
std::string coding_agent_messages_body(std::string_view model, bool stream, std::size_t size);

}  // namespace vantrel::bench
