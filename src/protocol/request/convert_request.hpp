#pragma once
// Conversion of an agent's request body into the body its chosen upstream
// expects: the single entry point of request translation.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "common/array_text.hpp"
#include "common/error.hpp"
#include "common/object_text.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/tool_map.hpp"

namespace vantrel::protocol::request {

namespace bj = boost::json;

struct ConvertedRequest {
  // The body as written, members in ascending key order; its members can
  // still be read and replaced (another "model") before its text is taken.
  json::ObjectText body;
  ToolMap tool_map;  // empty unless a responses client's tools were renamed or reshaped
};

// Converts `body`, written in `client`'s protocol, for an `upstream` model
// named `model`. With equal protocols the result is the body written again
// with only "model" replaced. Otherwise the converted body is written from
// nothing, as the client's body is read, with no document of its own:
// it carries only what the target can express faithfully, refuses the rest
// with one message, and drops nothing silently but reasoning content and
// settings no converted request carries. A responses client's tools may come
// in "additional_tools" input items as well as in "tools". A null
// body counts as an empty object; any other non-object is refused.
//
// `messages`, when given, is the body's "messages" member kept as text (the
// body has none of its own): read one message at a time, and for equal
// protocols written out as it is.
//
// Pure and stateless: safe to call concurrently and any number of times for
// one request (once per candidate probe and once per attempt). `body` and
// `messages` are only read and need not outlive the call.
[[nodiscard]] Result<ConvertedRequest> convert_request(const bj::value& body, Protocol client,
                                                       Protocol upstream, std::string_view model,
                                                       const json::ArrayText* messages = nullptr);

}  // namespace vantrel::protocol::request
