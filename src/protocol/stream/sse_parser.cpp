#include "protocol/stream/sse_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vantrel::protocol::stream {
namespace {

constexpr char kTooLarge[] = "Upstream SSE frame is too large";

// Where a frame ends: the start of its terminator and the terminator's length.
struct Terminator {
  std::size_t at;
  std::size_t length;
};

// Finds the earliest "\n\n" or "\r\n\r\n" that starts at or after `start`,
// looking only at line feeds from `from` on. Line feeds before `from` were
// examined by an earlier search with all the bytes they needed.
std::optional<Terminator> find_terminator(std::string_view buffer, std::size_t start,
                                          std::size_t from) {
  const char* data = buffer.data();
  const std::size_t n = buffer.size();
  std::size_t i = from;
  while (i < n) {
    const void* hit = std::memchr(data + i, '\n', n - i);
    if (!hit) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    // A "\r\n\r\n" whose first line feed is here starts one byte earlier than
    // a "\n\n" starting here would, and the two cannot both be present.
    if (i > start && data[i - 1] == '\r' && i + 2 < n && data[i + 1] == '\r' &&
        data[i + 2] == '\n') {
      return Terminator{i - 1, 4};
    }
    if (i + 1 < n && data[i + 1] == '\n') return Terminator{i, 2};
    ++i;
  }
  return std::nullopt;
}

// The least length the unfinished frame from `start` can still end with: the
// last bytes may be the first half of a terminator whose rest has not come
// yet, so that a frame of exactly the limit is accepted however its blank
// line is split.
std::size_t pending_frame_length(std::string_view buffer, std::size_t start) {
  std::string_view pending = buffer.substr(start);
  if (pending.ends_with("\r\n\r")) return pending.size() - 3;
  if (pending.ends_with("\r\n")) return pending.size() - 2;
  if (pending.ends_with('\n') || pending.ends_with('\r')) return pending.size() - 1;
  return pending.size();
}

// Length of the Unicode white-space character at the front of `text`, or 0.
std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_start(std::string_view text) {
  while (std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  return text;
}

// Reads one frame's lines. Precondition: `frame` is valid UTF-8.
std::optional<SseFrame> read_frame(std::string_view frame) {
  SseFrame out;
  bool has_data = false;
  std::size_t pos = 0;
  while (pos <= frame.size()) {
    std::string_view line;
    const std::size_t feed = frame.find('\n', pos);
    if (feed == std::string_view::npos) {
      line = frame.substr(pos);
      pos = frame.size() + 1;
    } else {
      line = frame.substr(pos, feed - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = feed + 1;
    }
    if (line.starts_with("event:")) {
      out.event.assign(trim_start(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (has_data) out.data += '\n';
      out.data.append(rest);
      has_data = true;
    }
  }
  if (!has_data) return std::nullopt;
  return out;
}

}  // namespace

Result<void> check_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned first = data[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // The byte after the current one, or none at the end of the input.
    auto next = [&]() -> std::optional<unsigned> {
      if (++i >= n) return std::nullopt;
      return data[i];
    };
    auto invalid = [&](int length) {
      return failf("invalid utf-8 sequence of {} bytes from index {}", length, start);
    };
    auto incomplete = [&]() {
      return failf("incomplete utf-8 byte sequence from index {}", start);
    };
    auto continuation = [](unsigned byte) { return (byte & 0xC0) == 0x80; };

    if (first >= 0xC2 && first <= 0xDF) {
      auto b1 = next();
      if (!b1) return incomplete();
      if (!continuation(*b1)) return invalid(1);
    } else if (first >= 0xE0 && first <= 0xEF) {
      auto b1 = next();
      if (!b1) return incomplete();
      const bool ok = (first == 0xE0 && *b1 >= 0xA0 && *b1 <= 0xBF) ||
                      (first >= 0xE1 && first <= 0xEC && continuation(*b1)) ||
                      (first == 0xED && *b1 >= 0x80 && *b1 <= 0x9F) ||
                      (first >= 0xEE && continuation(*b1));
      if (!ok) return invalid(1);
      auto b2 = next();
      if (!b2) return incomplete();
      if (!continuation(*b2)) return invalid(2);
    } else if (first >= 0xF0 && first <= 0xF4) {
      auto b1 = next();
      if (!b1) return incomplete();
      const bool ok = (first == 0xF0 && *b1 >= 0x90 && *b1 <= 0xBF) ||
                      (first >= 0xF1 && first <= 0xF3 && continuation(*b1)) ||
                      (first == 0xF4 && *b1 >= 0x80 && *b1 <= 0x8F);
      if (!ok) return invalid(1);
      auto b2 = next();
      if (!b2) return incomplete();
      if (!continuation(*b2)) return invalid(2);
      auto b3 = next();
      if (!b3) return incomplete();
      if (!continuation(*b3)) return invalid(3);
    } else {
      return invalid(1);
    }
    ++i;
  }
  return {};
}

Result<std::vector<SseFrame>> SseParser::push(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<SseFrame> frames;
  std::size_t start = 0;  // first byte of the frame being looked for
  while (buffer_.size() - start >= 2) {
    const std::string_view view(buffer_);
    const std::optional<Terminator> end = find_terminator(view, start, std::max(scanned_, start));
    if (!end) {
      scanned_ = std::max(start, buffer_.size() - 2);
      if (pending_frame_length(view, start) > kMaxSseFrameBytes) {
        buffer_.clear();
        scanned_ = 0;
        return fail(kTooLarge);
      }
      break;
    }
    const std::size_t frame_length = end->at - start;
    const std::size_t next = end->at + end->length;
    if (frame_length > kMaxSseFrameBytes) {
      buffer_.erase(0, next);
      scanned_ = 0;
      return fail(kTooLarge);
    }
    const std::string_view frame = view.substr(start, frame_length);
    if (Result<void> utf8 = check_utf8(frame); !utf8) {
      buffer_.erase(0, next);
      scanned_ = 0;
      return fail(std::move(utf8).error());
    }
    if (std::optional<SseFrame> parsed = read_frame(frame)) frames.push_back(std::move(*parsed));
    start = next;
    scanned_ = start;
  }
  // Only the unfinished frame is kept; it lies within the bytes just pushed
  // (bar a few terminator bytes), so this move is paid for by the push.
  buffer_.erase(0, start);
  scanned_ = scanned_ >= start ? scanned_ - start : 0;
  return frames;
}

Result<void> SseParser::end() const {
  for (char c : buffer_) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') {
      return fail("Upstream stream ended inside an SSE frame");
    }
  }
  return {};
}

}  // namespace vantrel::protocol::stream
