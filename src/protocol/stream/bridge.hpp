#pragma once
// The converting stream bridge: reads an upstream's event frames in one
// protocol, grows a Completion from them and writes the client's events in
// another protocol as each frame arrives.
//
// A Bridge belongs to one stream and is used by one task at a time; it never
// waits and never does I/O. Every operation returns the client bytes it wrote
// (zero or more whole events), to be sent in the order of the calls. A failing
// operation returns no bytes; the caller then ends the stream with `error`.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/tool_map.hpp"
#include "protocol/response/completion.hpp"

namespace vantrel::protocol::stream {

namespace bj = boost::json;

// Total bytes of frame data one converted stream may carry.
inline constexpr std::uint64_t kMaxConvertedBytes = 16 * 1024 * 1024;

struct Bridge {
  // `completion` is usually Completion::create(model); its id, model and
  // created time are the ones every client event carries.
  Bridge(response::Completion completion, request::ToolMap tools, Protocol upstream,
         Protocol client);

  // The answer as far as it has arrived. Outputs are added only through
  // `add` (via `text` and `tool`), which keeps `indexes` in step.
  response::Completion completion;
  // Tool names of the request conversion, for responses items and deltas.
  request::ToolMap tools;
  // Output key ("text", "tool:0", "item:1:0", "block:2", "final:0") to the
  // output's position in completion.outputs; positions never change.
  std::map<std::string, std::size_t, std::less<>> indexes;
  // Next "sequence_number" of a responses client's events.
  std::uint64_t sequence_number = 0;
  // Sum of the frame data lengths read so far; at most kMaxConvertedBytes.
  std::uint64_t total_bytes = 0;
  // The closing events or the error event have been written; never reset.
  bool finished = false;
  // The upstream reported the end of its answer; never reset.
  bool completion_seen = false;
  Protocol upstream;
  Protocol client;

  // The opening events of the client's protocol. Called once, first.
  [[nodiscard]] Result<std::string> begin();

  // Reads one upstream frame (its event name and data text). Does nothing
  // once finished. Ends with the upstream protocol's reader.
  [[nodiscard]] Result<std::string> frame(std::string_view event, std::string_view data);

  // Checks the complete answer and writes the closing events. Fails when the
  // upstream never reported completion or its tool calls are invalid; a
  // failure leaves the bridge unfinished. Does nothing once finished.
  [[nodiscard]] Result<std::string> finish();

  // Marks the bridge finished and returns the client's error event for
  // `message`. Never fails.
  std::string error(std::string_view message);

  // Client-event operations, called by begin, the readers and finish.

  // Frames one event; adds "sequence_number" and "type" (responses) or
  // "type" (messages) to the payload. Chat chunks have no event name.
  std::string event(std::string_view name, bj::object payload);
  // One chat-completions chunk with a single choice of index 0.
  std::string chat(bj::value delta, bj::value finish_reason);
  // The position of the output named `key`, creating it from `output` (and
  // writing its opening events) when the key is new.
  [[nodiscard]] Result<std::pair<std::size_t, std::string>> add(std::string_view key,
                                                                response::Output output);
  // Appends a text delta to the text output `key`. An empty delta does nothing.
  [[nodiscard]] Result<std::string> text(std::string_view key, std::string_view delta);
  // Opens or extends the tool call `key`. A new call needs both `id` and
  // `name`; later deltas may leave them empty or repeat them.
  [[nodiscard]] Result<std::string> tool(std::string_view key, std::string_view id,
                                         std::string_view name, std::string_view arguments);

 private:
  [[nodiscard]] Result<std::string> closing_events(const bj::value& body);
  [[nodiscard]] Result<std::string> read_chat(const bj::value& chunk);
  [[nodiscard]] Result<std::string> read_responses(const bj::value& event);
  [[nodiscard]] Result<std::string> read_responses_completion(const bj::value& event);
  [[nodiscard]] Result<std::string> read_messages(const bj::value& event);

  // Tool-call ordinal of each output position (the number of tool calls
  // before it), kept as outputs are added so that a chat client's deltas
  // cost no scan of the outputs.
  std::vector<std::size_t> ordinals_;
  std::size_t tool_calls_ = 0;
};

}  // namespace vantrel::protocol::stream
