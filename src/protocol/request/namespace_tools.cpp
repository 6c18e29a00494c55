/*
 * Rewrites a responses body's view in three passes: tool declarations, then input items, then the
 * tool choice. Each pass gets a tool's new name from namespace_alias, which depends on the two
 * names alone, so a call and its declaration agree without a lookup between passes. The tool list
 * holds pointers, into the parsed body for unchanged tools and to copies owned by the body for
 * renamed ones. Later steps read the results back through the body: its tool list, the input names
 * by position, and the tool choice name.
 */
#include "protocol/request/namespace_tools.hpp"

#include <boost/json/object.hpp>
#include <unordered_set>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "protocol/protocol.hpp"

namespace vantrel::protocol::request {

namespace {

bj::string_view sv(std::string_view s) {
  return bj::string_view(s.data(), s.size());
}

// Appends the nested tools of one namespace tool, renamed, to `tools`.
Result<void> flatten_namespace(ClientBody& body, const bj::value& namespace_tool, ToolMap& map,
                               std::vector<const bj::value*>& tools) {
  std::string_view namespace_name = text(namespace_tool, "name");
  if (namespace_name.empty()) return missing_field("name");
  // The caller has already seen a "type" of "namespace", so the value is an object and get_object
  // cannot fail.
  const bj::value* nested = json::find(namespace_tool.get_object(), "tools");
  if (!nested || !nested->is_array()) return fail("Namespace tools must be an array");
  std::string_view namespace_description = text(namespace_tool, "description");
  for (const bj::value& tool : nested->get_array()) {
    std::string_view type = text(tool, "type");
    if (type != "function" && type != "custom")
      return unsupported_feature("nested namespace tool type");
    std::string_view name = text(tool, "name");
    if (name.empty()) return missing_field("name");
    bj::object renamed = tool.get_object();
    // The alias is a hash that tells the model nothing, so the declared names move into the
    // description: namespace "git" (described as "Repo") and tool "log" ("History") give "git.log:
    // Repo", a line feed, then "History".
    std::string description = fmt::format("{}.{}: {}\n{}", namespace_name, name,
                                          namespace_description, text(tool, "description"));
    renamed["name"] = sv(namespace_alias(namespace_name, name, map));
    renamed["description"] = sv(description);
    // The list keeps only an address, so the local copy has to be owned by the body before this
    // iteration ends.
    tools.push_back(&body.keep(std::move(renamed)));
  }
  return {};
}

// Tool names must stay unique once namespaces are gone; a tool without a
// string name counts as named "".
Result<void> check_unique_names(const std::vector<const bj::value*>& tools) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(tools.size());
  for (const bj::value* tool : tools) {
    // Declaring one nested tool twice in a namespace is caught here too, as both get the same
    // alias.
    if (!seen.insert(text(*tool, "name")).second) {
      return fail("Conflicting tool names after namespace conversion");
    }
  }
  return {};
}

}  // namespace

std::string namespace_alias(std::string_view namespace_name, std::string_view tool_name,
                            ToolMap& map) {
  std::string key;
  key.reserve(namespace_name.size() + 1 + tool_name.size());
  // Without the separator, namespace "ab" with tool "c" and namespace "a" with tool "bc" would
  // hash the same text "abc".
  key.append(namespace_name).push_back('\0');
  key.append(tool_name);
  std::string alias = "vn_" + crypto::sha256_hex(key).substr(0, 60);
  // The same pair comes through here for its declaration and again for each call that uses it;
  // every time the entry is rewritten with equal content.
  map.aliases.insert_or_assign(alias,
                               std::pair(std::string(namespace_name), std::string(tool_name)));
  return alias;
}

Result<void> flatten_namespaces(ClientBody& body, ToolMap& map) {
  const bj::value* input = body.find("input");
  const bj::array* items = input ? input->if_array() : nullptr;

  // The tools of "additional_tools" input items follow the top-level ones, in
  // item order, and take exactly their path from here on.
  std::vector<const bj::value*> declared = body.tools();
  // Stays false when no tools were declared anywhere; the name check and the replacement of the
  // list are then skipped.
  bool carries_tools = body.find("tools") != nullptr;
  if (items) {
    for (const bj::value& item : *items) {
      if (text(item, "type") != kAdditionalToolsItem) continue;
      carries_tools = true;
      for (const bj::value& tool : array(item, "tools")) declared.push_back(&tool);
    }
  }

  if (carries_tools) {
    std::vector<const bj::value*> tools;
    tools.reserve(declared.size());
    for (const bj::value* tool : declared) {
      if (text(*tool, "type") == "namespace") {
        VANTREL_TRY_VOID(flatten_namespace(body, *tool, map, tools));
      } else {
        tools.push_back(tool);
      }
    }
    VANTREL_TRY_VOID(check_unique_names(tools));
    body.replace_tools(std::move(tools));
  }

  if (items) {
    for (std::size_t i = 0; i < items->size(); ++i) {
      const bj::value& item = (*items)[i];
      std::string_view type = text(item, "type");
      if (type != "function_call" && type != "custom_tool_call") continue;
      std::string_view namespace_name = text(item, "namespace");
      if (namespace_name.empty()) continue;
      std::string_view name = text(item, "name");
      if (name.empty()) return missing_field("name");
      // The new name is filed under the item's position in "input", and the reader asks for it by
      // that same position, so the index must count skipped items too.
      body.rename_input(i, namespace_alias(namespace_name, name, map));
    }
  }

  if (const bj::value* choice = body.find("tool_choice")) {
    std::string_view namespace_name = text(*choice, "namespace");
    if (!namespace_name.empty()) {
      std::string_view name = text(*choice, "name");
      if (name.empty()) return missing_field("name");
      body.rename_tool_choice(namespace_alias(namespace_name, name, map));
    }
  }
  return {};
}

}  // namespace vantrel::protocol::request
