#pragma once
// The neutral complete answer that every upstream answer is decoded into and
// every client answer is rendered from, whatever protocols the two speak.
//
// A Completion is a plain value: the decoder, the converting stream bridge and
// the renderer copy or move it between them; nothing in it refers to the
// request. The tool names it holds are the upstream's; the request's ToolMap
// maps them back when a responses body or item is rendered.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/tool_map.hpp"

namespace vantrel::protocol::response {

namespace bj = boost::json;

// One output of a completion: a text or a tool call, in upstream order.
struct Output {
  struct Text {
    std::string text;  // UTF-8; the empty text is a valid output
    bool operator==(const Text&) const = default;
  };
  struct ToolCall {
    std::string id;         // the upstream's tool-call id
    std::string name;       // as the upstream wrote it: possibly an alias of a namespaced tool
    std::string arguments;  // JSON text; checked as a whole by validate_tools
    bool operator==(const ToolCall&) const = default;
  };

  Output(Text t) : kind(std::move(t)) {}
  Output(ToolCall c) : kind(std::move(c)) {}

  const Text* text() const { return std::get_if<Text>(&kind); }
  Text* text() { return std::get_if<Text>(&kind); }
  const ToolCall* tool_call() const { return std::get_if<ToolCall>(&kind); }
  ToolCall* tool_call() { return std::get_if<ToolCall>(&kind); }

  bool operator==(const Output&) const = default;

  std::variant<Text, ToolCall> kind;
};

// Token counts. `input` always includes the cached tokens and, for a messages
// upstream, the tokens written to the prompt cache; renderers subtract what
// their protocol reports apart.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;

  // Merges one upstream usage object into the counters. Members that are
  // absent or not unsigned integers leave their counter alone, so a stream's
  // partial usage objects can be read one after the other without counting
  // the cache twice. Never fails.
  void read(const bj::value& usage, Protocol upstream);

  // The usage object of the client's protocol. Never fails.
  bj::value value(Protocol client) const;

  bool operator==(const Usage&) const = default;
};

struct Completion {
  std::string id;               // "resp_" + 32 hex digits; ours, never the upstream's
  std::string model;            // the name reported to the client, given by the caller
  std::vector<Output> outputs;  // texts and tool calls in upstream order
  std::string finish =
      "stop";  // "stop", "length", "content_filter" or a chat upstream's own reason
  Usage usage;
  std::int64_t created = 0;  // whole seconds since the Unix epoch

  // A fresh, empty completion: new id, no outputs, finish "stop", zero usage,
  // created now. Never fails.
  static Completion create(std::string model);

  // The whole response body in the client's protocol. `tools` is read only
  // for a responses client; `done` false renders the in-progress form a
  // responses stream opens with (no output, no usage). Fails only when a tool
  // call's arguments are unfit for the client (a messages client needs JSON,
  // a custom tool call needs a string "input"); nothing is partly rendered.
  [[nodiscard]] Result<bj::value> value(Protocol client, const request::ToolMap& tools,
                                        bool done) const;

  // One output as a responses output item, with namespaced names and custom
  // tools restored through `tools`. Precondition: index < outputs.size().
  [[nodiscard]] Result<bj::value> item(std::size_t index, const request::ToolMap& tools,
                                       bool done) const;

  bool operator==(const Completion&) const = default;
};

// Decodes a whole (non-streamed) upstream body of the upstream's protocol.
// `model` becomes Completion::model. Errors are single messages meant for the
// client's error body.
[[nodiscard]] Result<Completion> decode_response(const bj::value& body, Protocol upstream,
                                                 std::string model);

// Checks that every tool call has an id, a name and arguments that are one
// JSON value. The first bad call decides the message.
[[nodiscard]] Result<void> validate_tools(const Completion& completion);

}  // namespace vantrel::protocol::response
