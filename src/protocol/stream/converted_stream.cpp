/*
 * Drives the parser and the bridge over one upstream body and hands out the client's chunks.
 * ClientStream::next() pulls an item from the source and routes it to push(), interrupt() or
 * end(). push() cuts bytes into frames and passes them to the bridge, which keeps the state of the
 * answer. Failures meet in failed(), whose error event also sets the flag that ends the pull loop.
 */
#include "protocol/stream/converted_stream.hpp"

#include <cassert>
#include <utility>

namespace vantrel::protocol::stream {

ConvertedStream::ConvertedStream(Bridge bridge, Observer observer)
    : bridge_(std::move(bridge)), observer_(std::move(observer)) {}

std::string ConvertedStream::open() {
  Result<std::string> opening = bridge_.begin();
  if (!opening) return failed(opening.error());
  return std::move(*opening);
}

std::string ConvertedStream::push(std::string_view chunk) {
  if (done()) return std::string();
  Result<std::vector<SseFrame>> frames = parser_.push(chunk);
  if (!frames) return failed(frames.error());
  std::string out;
  for (const SseFrame& frame : *frames) {
    Result<std::string> events = bridge_.frame(frame.event, frame.data);
    // The events of this chunk's earlier frames go with it: the client sees
    // whole upstream chunks or the error.
    if (!events) return failed(events.error());
    out += *events;
  }
  return out;
}

std::string ConvertedStream::interrupt() {
  if (done()) return std::string();
  return failed(Error("Upstream connection interrupted"));
}

std::string ConvertedStream::end() {
  if (done()) return std::string();
  // The parser is checked first, so a body cut off inside a frame fails before any closing events
  // are rendered.
  if (Result<void> rest = parser_.end(); !rest) return failed(rest.error());
  Result<std::string> closing = bridge_.finish();
  if (!closing) return failed(closing.error());
  return std::move(*closing);
}

std::string ConvertedStream::failed(const Error& error) {
  if (observer_) {
    Observer observer = std::move(observer_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly; otherwise
    // a later failure might call it again.
    observer_ = nullptr;
    observer();
  }
  return bridge_.error(error.message());
}

ClientStream::ClientStream(std::unique_ptr<ChunkSource> source, ConvertedStream stream)
    : source_(std::move(source)), stream_(std::move(stream)) {
  opening_ = stream_.open();
}

std::optional<std::string> ClientStream::next() {
  if (opening_) {
    std::optional<std::string> first = std::move(opening_);
    // Moving from an optional leaves it engaged, so without the reset each call would return the
    // opening again.
    opening_.reset();
    return first;
  }
  while (!stream_.done()) {
    assert(source_);  // set by the constructor, never moved out
    Result<std::optional<std::string>> item = source_->next();
    std::string out = !item ? stream_.interrupt() : !*item ? stream_.end() : stream_.push(**item);
    // An empty result means the item gave the client nothing, such as a chunk that ends in
    // mid-frame, so the loop reads on.
    if (!out.empty()) return out;
  }
  return std::nullopt;
}

ClientStream converted_stream_observed(std::unique_ptr<ChunkSource> source, Protocol upstream,
                                       Protocol client, std::string model, request::ToolMap tools,
                                       Observer observer) {
  Bridge bridge(response::Completion::create(std::move(model)), std::move(tools), upstream, client);
  return ClientStream(std::move(source), ConvertedStream(std::move(bridge), std::move(observer)));
}

}  // namespace vantrel::protocol::stream
