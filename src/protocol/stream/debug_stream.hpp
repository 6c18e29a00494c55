#pragma once
// The debug chat's views of a streamed answer: live progress per received
// chunk, and the whole answer rebuilt from the captured stream at the end.
//
// Both belong to one debug request and are used by one task at a time.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/stream/sse_parser.hpp"

namespace vantrel::protocol::stream {

class DebugProgress {
 public:
  // The progress objects ({"reasoning": bool, "text": new visible text}) of
  // the frames that `chunk` completes, for a stream in `protocol`. Frames
  // with neither text nor reasoning give none. Fails on a parser error or on
  // data that is neither "[DONE]" nor JSON; the caller may drop that chunk's
  // progress and go on with the next chunk.
  [[nodiscard]] Result<std::vector<bj::object>> push(std::string_view chunk, Protocol protocol);

 private:
  SseParser parser_;
};

// Runs a whole captured event stream in `protocol` through the parser and the
// bridge and returns the non-streamed response body of the same protocol,
// with a fresh id and `model` as its model. Fails with the first failure of
// the parser, the bridge (a stream without its completion event included) or
// the rendering.
[[nodiscard]] Result<bj::value> collect_debug_stream(std::string_view body, Protocol protocol,
                                                     std::string model);

}  // namespace vantrel::protocol::stream
