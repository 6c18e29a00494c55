#pragma once
// A client's request body as the cross-protocol conversion steps read it.
//
// For a responses client, namespace flattening rewrites the tool list, the
// names of namespaced tool calls in "input" and the named tool choice. Rather
// than copying a body of possibly several megabytes to change a few names,
// the rewrite is laid over the borrowed body here; every step after the
// flattening reads tools, input names and the tool-choice name through this.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/array_text.hpp"

namespace vantrel::protocol::request {

namespace bj = boost::json;

class ClientBody {
 public:
  // Borrows `body`, which must outlive this view. The tool list starts as the
  // elements of the body's "tools" array (empty when it is not an array).
  // `messages`, when given (borrowed too), is the body's "messages" kept as
  // text: the conversation is read from it.
  explicit ClientBody(const bj::object& body, const json::ArrayText* messages = nullptr);
  ClientBody(const ClientBody&) = delete;
  ClientBody& operator=(const ClientBody&) = delete;

  const bj::object& body() const { return body_; }
  // The "messages" kept as text, or nullptr.
  const json::ArrayText* kept_messages() const { return messages_; }
  // A member of the body, or nullptr when absent.
  const bj::value* find(std::string_view key) const;

  // The tool definitions to convert, in order.
  const std::vector<const bj::value*>& tools() const { return tools_; }
  // The name to use for the item at `index` of "input", when flattening gave
  // it an alias; nullptr when the item keeps its own.
  const std::string* input_name(std::size_t index) const;
  // The alias replacing the tool choice's "name", when it was namespaced.
  const std::optional<std::string>& tool_choice_name() const { return tool_choice_name_; }

  // Used by the flattening only.
  void replace_tools(std::vector<const bj::value*> tools) { tools_ = std::move(tools); }
  // Keeps a rewritten tool alive for as long as this view; the reference
  // stays valid while more are added.
  const bj::value& keep(bj::value tool) { return owned_.emplace_back(std::move(tool)); }
  void rename_input(std::size_t index, std::string alias) {
    input_names_[index] = std::move(alias);
  }
  void rename_tool_choice(std::string alias) { tool_choice_name_ = std::move(alias); }

 private:
  const bj::object& body_;
  const json::ArrayText* messages_;
  std::vector<const bj::value*> tools_;  // into body_ or owned_
  std::map<std::size_t, std::string> input_names_;
  std::optional<std::string> tool_choice_name_;
  std::deque<bj::value> owned_;  // deque: growth never moves the elements tools_ points at
};

}  // namespace vantrel::protocol::request
