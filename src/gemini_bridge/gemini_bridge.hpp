#pragma once
// The Gemini generate-content bridge: a Gemini request becomes a
// chat-completions request that the gateway routes like any other, and the
// complete chat-completions answer becomes a Gemini response again.
//
// Pure functions of their arguments, safe on any thread. Inputs are parsed
// agent and upstream JSON (depth-limited by the parser); what is built here
// adds only a few levels on top.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/object_text.hpp"

namespace vantrel::gemini_bridge {

namespace bj = boost::json;

// A chat-completions request body written as compact JSON text (object keys
// in ascending order), its "messages" apart: the conversation can be routed
// and converted one message at a time, never held as a document.
struct ChatRequest {
  json::ObjectText body;  // every member but "messages"
  std::string messages;   // the value of "messages", a JSON array
  // The whole body's text.
  std::string text() const;
};

// The chat-completions request for `model` (the name from the request path),
// written as the Gemini body is read (no second document is built). Refuses
// what chat completions cannot say ("Gemini cached content is not supported
// by this bridge", "Missing Gemini contents", ...); function responses are
// paired with the earlier calls of the same name in order.
[[nodiscard]] Result<ChatRequest> request(std::string_view model, const bj::value& body);

// A Gemini generate-content response from a chat-completions answer. Fails
// with "Upstream returned no completion", or with the JSON reader's message
// when a tool call's arguments are not JSON.
[[nodiscard]] Result<bj::value> response(const bj::value& answer);

// Lower-cases every string "type" member at any depth, in place, so that
// Gemini's "STRING"/"OBJECT" schema types read as JSON Schema types. A
// "type" member that is not a string (a property named "type") is left as it
// is and not descended into.
void normalize_schema(bj::value& schema);

}  // namespace vantrel::gemini_bridge
