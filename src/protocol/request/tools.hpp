#pragma once
// Restating the client's tool definitions, tool choice and wish for parallel
// tool calls in the upstream's protocol. Each step reads the client body
// (after namespace flattening) and writes members of the converted body: the
// tools as JSON text, the other two as values.

#include <boost/json/object.hpp>
#include <string>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/client_body.hpp"
#include "protocol/request/tool_map.hpp"

namespace vantrel::protocol::request {

namespace bj = boost::json;

// Appends the value of "tools", a JSON array with keys in ascending order,
// when the client declared at least one tool (nothing otherwise). Hosted or
// server tools, and kinds the client's protocol does not define, are
// refused. A responses client's "custom" tools are declared with a fixed
// schema taking one string "input" and recorded in `map.custom_tools`.
[[nodiscard]] Result<void> convert_tools(const ClientBody& body, Protocol client, Protocol target,
                                         ToolMap& map, std::string& out);

// Writes "tool_choice" when the client sent a non-null one: a named tool, or
// one of the modes "auto", "none", "required" ("any" in the messages
// protocol). Any other choice is refused.
[[nodiscard]] Result<void> convert_tool_choice(const ClientBody& body, Protocol client,
                                               Protocol target, bj::object& out);

// Carries "parallel_tool_calls", or a messages client's
// "disable_parallel_tool_use", to the target's form. Runs after
// convert_tool_choice, whose member it may complete. Never fails.
void convert_parallel_tool_calls(const ClientBody& body, Protocol target, bj::object& out);

}  // namespace vantrel::protocol::request
