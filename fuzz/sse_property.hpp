#pragma once
// The property both event-stream parser targets check: however a stream is
// split, the parser yields the same frames and the same verdict as when it
// comes in one push; a split that fails loses at most the frames of its
// failing push, and fails with the same message.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "protocol/stream/sse_parser.hpp"

namespace vantrel::fuzz {

using protocol::stream::SseFrame;
using protocol::stream::SseParser;

struct ParsedStream {
  std::vector<SseFrame> frames;
  std::string error;  // empty when every push succeeded
  std::string end;    // the end-of-stream verdict, when no push failed
};

// Pushes `prefix` whole, then `stream` in chunks of the given lengths.
inline ParsedStream parse_stream(std::string_view prefix, std::string_view stream,
                                 const std::vector<std::size_t>& lengths) {
  SseParser parser;
  ParsedStream out;
  auto push = [&](std::string_view bytes) {
    auto frames = parser.push(bytes);
    if (!frames) {
      out.error = frames.error().message();
      return false;
    }
    for (SseFrame& frame : *frames) out.frames.push_back(std::move(frame));
    return true;
  };
  if (!prefix.empty() && !push(prefix)) return out;
  for (std::string_view chunk : split(stream, lengths)) {
    if (!push(chunk)) return out;
  }
  auto end = parser.end();
  out.end = end ? "ok" : end.error().message();
  return out;
}

inline bool starts_with(const std::vector<SseFrame>& frames, const std::vector<SseFrame>& prefix) {
  if (prefix.size() > frames.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (!(prefix[k] == frames[k])) return false;
  }
  return true;
}

inline std::string describe(const ParsedStream& parsed) {
  std::string s = std::to_string(parsed.frames.size()) + " frames, error [" + parsed.error +
                  "], end [" + parsed.end + "]";
  for (const SseFrame& f : parsed.frames) s += "\n  event [" + f.event + "] data [" + f.data + "]";
  return s;
}

// Parses `prefix` followed by `stream` in one push each, with `stream` in the
// chunks of `lengths`, and (for a short stream without a prefix, where it is
// affordable) byte by byte, and compares the outcomes.
inline void check_split_stream(std::string_view prefix, std::string_view stream,
                               const std::vector<std::size_t>& lengths) {
  const ParsedStream whole = parse_stream(prefix, stream, {});
  const ParsedStream pieces = parse_stream(prefix, stream, lengths);
  const bool bytewise_run = prefix.empty() && stream.size() <= 1024;
  const ParsedStream bytewise = bytewise_run ? parse_stream(prefix, stream, {1}) : ParsedStream{};

  const auto detail = [&] {
    return "whole: " + describe(whole) + "\nsplit: " + describe(pieces) +
           "\nbyte by byte: " + describe(bytewise);
  };
  require(pieces.error == whole.error, "a split stream fails as the whole does", detail);
  if (whole.error.empty()) {
    require(pieces.frames == whole.frames && pieces.end == whole.end,
            "a split stream yields the same frames and end verdict", detail);
  } else {
    require(whole.frames.empty(), "a failed push returns no frames", detail);
  }
  if (!bytewise_run) return;
  // Byte by byte, every frame before a failure is returned.
  require(bytewise.error == whole.error, "a stream pushed byte by byte fails as the whole does",
          detail);
  if (whole.error.empty()) {
    require(bytewise.frames == whole.frames && bytewise.end == whole.end,
            "a stream pushed byte by byte yields the same frames and end verdict", detail);
  } else {
    require(starts_with(bytewise.frames, pieces.frames),
            "a failing split stream yields only frames that precede the failure", detail);
  }
}

}  // namespace vantrel::fuzz
