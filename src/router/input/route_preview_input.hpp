#pragma once
// The features of one request that routing reads. The gateway fills it from
// each agent request (traffic's inspection); the route preview command
// receives it from the front end. A module of its own below the router, so
// that inspection fills it without depending on routing.

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.hpp"

namespace vantrel::router {

struct RoutePreviewInput {
  std::string prompt;    // the text that is classified: the request's last user text
  std::string endpoint;  // the client protocol's endpoint, e.g. "chat/completions"
  bool requires_tools = false;
  bool requires_vision = false;
  std::uint64_t estimated_context_tokens = 0;  // input tokens of the whole request
  std::optional<std::string> requested_model;  // the agent's "model", if any

  bool operator==(const RoutePreviewInput&) const = default;
};

// Reads the object form (snake_case keys; `requested_model` may be absent or
// null) or the array form of five or six values in declaration order.
json::ReadResult read_value(const json::Node& node, RoutePreviewInput& out);
// Writes the object form, every key present, no requested model as null.
void write_value(json::Out& out, const RoutePreviewInput& value);

}  // namespace vantrel::router
