#pragma once
// What a request conversion renamed or reshaped among the agent's tools, so
// that the answer's tool calls can be given back under the declared names.
// Made by convert_request for one request; read-only afterwards.

#include <map>
#include <set>
#include <string>
#include <utility>

namespace vantrel::protocol::request {

struct ToolMap {
  // Names (after aliasing) of the tools a responses client declared as "custom".
  std::set<std::string> custom_tools;
  // Alias given to a namespaced tool -> (namespace, declared tool name).
  std::map<std::string, std::pair<std::string, std::string>> aliases;

  bool empty() const { return custom_tools.empty() && aliases.empty(); }
  bool operator==(const ToolMap&) const = default;
};

}  // namespace vantrel::protocol::request
