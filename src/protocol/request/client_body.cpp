/*
 * Indexes the tools of a borrowed request body once, then answers lookups of its members and of
 * the aliases laid over its input items.
 */
#include "protocol/request/client_body.hpp"

#include "common/json.hpp"

namespace vantrel::protocol::request {

ClientBody::ClientBody(const bj::object& body, const json::ArrayText* messages)
    : body_(body), messages_(messages) {
  if (const bj::value* tools = json::find(body, "tools")) {
    if (const bj::array* list = tools->if_array()) {
      tools_.reserve(list->size());
      // Only addresses are kept, so the body has to stay unchanged while this view is used.
      for (const bj::value& tool : *list) tools_.push_back(&tool);
    }
  }
}

const bj::value* ClientBody::find(std::string_view key) const {
  return json::find(body_, key);
}

const std::string* ClientBody::input_name(std::size_t index) const {
  auto it = input_names_.find(index);
  return it == input_names_.end() ? nullptr : &it->second;
}

}  // namespace vantrel::protocol::request
