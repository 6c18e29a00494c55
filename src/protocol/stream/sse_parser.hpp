#pragma once
// Incremental server-sent-events parser for upstream answers.
//
// One parser belongs to one stream (a converted gateway stream, a debug
// request) and is used by one task at a time. It keeps only the bytes of the
// frame that has not ended yet, at most 2 MiB plus one pushed chunk.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::protocol::stream {

// One event: the last "event:" name (empty when none) and the "data:" lines
// joined by line feeds. Frames without data lines are never produced.
struct SseFrame {
  std::string event;
  std::string data;

  bool operator==(const SseFrame&) const = default;
};

// Bytes of one frame before its terminating blank line.
inline constexpr std::size_t kMaxSseFrameBytes = 2 * 1024 * 1024;

class SseParser {
 public:
  // Appends `bytes` (split anywhere, also inside a UTF-8 character) and
  // returns the frames they complete, in stream order. On an error no frame of
  // this push is returned and the stream must be abandoned: the failed frame's
  // bytes are gone and the parser is not to be pushed again.
  [[nodiscard]] Result<std::vector<SseFrame>> push(std::string_view bytes);

  // The end-of-stream rule, for when the upstream body has ended: leftover
  // white space (space, tab, line feed, carriage return, form feed) is
  // ignored; anything else means the stream stopped inside a frame.
  [[nodiscard]] Result<void> end() const;

 private:
  std::string buffer_;
  // Bytes before this offset hold no frame terminator start whose bytes are
  // all present; the next search resumes here so that a push costs work in
  // proportion to its own bytes, not to the frame buffered so far.
  std::size_t scanned_ = 0;
};

// Checks `bytes` as UTF-8 and names the first fault the way the rest of the
// system reports it ("invalid utf-8 sequence of {} bytes from index {}",
// "incomplete utf-8 byte sequence from index {}").
[[nodiscard]] Result<void> check_utf8(std::string_view bytes);

}  // namespace vantrel::protocol::stream
