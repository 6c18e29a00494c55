#pragma once
// Namespace tools of a responses client: groups of tools under a namespace
// name, which no other protocol can declare. They are flattened into ordinary
// tools whose names are stable aliases, and the aliases are recorded so that
// the answer's tool calls can be given back under the declared names.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "protocol/request/client_body.hpp"
#include "protocol/request/tool_map.hpp"

namespace vantrel::protocol::request {

// "vn_" and the first 60 lower-case hexadecimal digits of the SHA-256 of the
// namespace, one zero byte and the tool name: 63 characters, equal for equal
// pairs in every process. Records alias -> (namespace, name) in `map`,
// replacing an earlier entry. Never fails.
std::string namespace_alias(std::string_view namespace_name, std::string_view tool_name,
                            ToolMap& map);

// The input item in which a responses client may declare tools instead of, or
// besides, the top-level "tools": {"type": "additional_tools", "tools": [...]},
// its entries shaped as top-level entries. It is no part of the conversation.
inline constexpr std::string_view kAdditionalToolsItem = "additional_tools";

// Rewrites the view of a responses client's body: the tools of
// "additional_tools" input items join the top-level ones (after them, in item
// order; an item whose "tools" is no array adds none, as a top-level "tools"
// that is no array declares none), namespace tools become
// their nested tools under aliases, namespaced "function_call" and
// "custom_tool_call" input items and a namespaced tool choice take the alias
// as their name. Refuses duplicate tool names afterwards, with or without
// namespaces. Fills `map.aliases`; on failure `map` is to be discarded.
[[nodiscard]] Result<void> flatten_namespaces(ClientBody& body, ToolMap& map);

}  // namespace vantrel::protocol::request
