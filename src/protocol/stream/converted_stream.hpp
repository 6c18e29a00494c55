#pragma once
// A converted stream: an upstream event-stream body in one protocol in, the
// client's event stream in another protocol out, one upstream chunk at a time.
//
// `ConvertedStream` is the whole conversion as a synchronous state machine
// without I/O; whoever moves the bytes drives it. The caller's loop must:
//   1. send `open()` first, as a chunk of its own, before reading the upstream;
//   2. while `!done()`, read one upstream item and hand it over: a chunk to
//      `push`, a transport error (the idle time-out included) to `interrupt`,
//      the end of the body to `end`; send each non-empty result as one chunk
//      before reading the next item, so that a slow client slows the upstream
//      read instead of filling memory;
//   3. stop reading the upstream as soon as `done()`: whatever the upstream
//      still sends after its completion is never consumed (nor captured).
// Every failure is written into the stream as one error event of the client's
// protocol, after which `done()` holds; the observer is called once, at that
// failure, and never on success. Dropping the stream midway (the client went
// away) writes nothing and calls nothing.
//
// One stream belongs to one request and is driven by one task at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "protocol/protocol.hpp"
#include "protocol/request/tool_map.hpp"
#include "protocol/stream/bridge.hpp"
#include "protocol/stream/sse_parser.hpp"

namespace vantrel::protocol::stream {

// Called with no arguments when a converted stream fails, at most once per
// stream (the gateway marks the request's capture "Response conversion
// failed"). Runs on the task that drives the stream.
using Observer = std::function<void()>;

class ConvertedStream {
 public:
  // An empty observer is allowed and then never called.
  ConvertedStream(Bridge bridge, Observer observer);

  // The opening events (or, if they cannot be rendered, the error event).
  // Call once, before anything else.
  std::string open();
  // One upstream body chunk: the events of the frames it completes, joined.
  // When a frame fails, the events of the chunk's earlier frames are dropped
  // and only the error event is returned. Returns nothing once done().
  std::string push(std::string_view chunk);
  // The upstream transport failed; its own error text is not passed on.
  std::string interrupt();
  // The upstream body ended: applies the end-of-stream rule and closes.
  std::string end();

  bool done() const { return bridge_.finished; }
  const Bridge& bridge() const { return bridge_; }

 private:
  std::string failed(const Error& error);

  Bridge bridge_;
  SseParser parser_;
  Observer observer_;  // emptied when called, so it runs at most once
};

// The upstream body as the gateway's traffic capture passes it on: already
// guarded by the idle time-out and shown to the capture.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next item: a chunk, none at the end of the body, or an error for a
  // transport failure or an idle time-out. Not called again after the end,
  // an error, or once the stream reading it is done.
  virtual Result<std::optional<std::string>> next() = 0;
};

// The client's event stream over a pull-driven chunk source: each `next()`
// reads the upstream only when nothing is waiting to be sent.
class ClientStream {
 public:
  ClientStream(std::unique_ptr<ChunkSource> source, ConvertedStream stream);

  // The next chunk of the client's event stream, or none once it has ended.
  // Never an error: failures arrive as the stream's last chunk.
  std::optional<std::string> next();

 private:
  std::unique_ptr<ChunkSource> source_;
  ConvertedStream stream_;
  std::optional<std::string> opening_;
};

// A converted stream for one request: a fresh Completion for `model` (the
// upstream model the converted request was sent with), the request's ToolMap,
// and the observer. The opening events are ready before the upstream is read.
ClientStream converted_stream_observed(std::unique_ptr<ChunkSource> source, Protocol upstream,
                                       Protocol client, std::string model, request::ToolMap tools,
                                       Observer observer);

}  // namespace vantrel::protocol::stream
