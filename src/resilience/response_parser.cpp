/*
 * Reads one HTTP/1.x response piece by piece as a state machine driven by `next`. Each pass of its
 * loop acts on `state_`: head and chunk-size lines go to an `on_...` handler that moves the state,
 * and the body states hand out views of the input. A handler's `need_more` means "carry on", while
 * the same value returned by `next` asks the caller for bytes. `on_head_end` picks the body
 * framing from the collected headers. `reset` must run between responses, since nothing else
 * leaves `done` or `failed`.
 */
#include "resilience/response_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/http_token.hpp"

namespace vantrel::resilience::detail {
namespace {

using vantrel::http::iequals;
using vantrel::http::is_token;
using vantrel::http::trim;

// Longest chunk-size line (size and extensions) accepted.
constexpr std::size_t kMaxChunkLine = 4096;
// Largest chunk or body length accepted: keeps every count far from overflow.
constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 60;

// True when the comma-separated list `value` holds `token`.
bool list_has(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last item of a comma-separated list.
std::string_view last_item(std::string_view value) {
  auto comma = value.rfind(',');
  return trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits; leading zeros count
  // towards the limit. After a false result `out` may hold a partial number ("12x" leaves 12).
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ResponseParser::reset(bool no_body) {
  state_ = State::status_line;
  no_body_ = no_body;
  started_ = false;
  keep_alive_ = false;
  http10_ = false;
  head_bytes_ = 0;
  remaining_ = 0;
  head_ = Head{};
  body_ = {};
  error_.clear();
}

bool ResponseParser::in_body() const {
  switch (state_) {
    case State::length_body:
    case State::chunk_size:
    case State::chunk_data:
    case State::chunk_end:
    case State::trailer:
    case State::until_close:
      return true;
    default:
      return false;
  }
}

ResponseParser::Event ResponseParser::fail(std::string message) {
  state_ = State::failed;
  keep_alive_ = false;
  error_ = std::move(message);
  return Event::failed;
}

// Without a newline `used` stays put, so the partial line is offered again. For "A: b\r\nC" the
// line is "A: b" and `used` grows by 6; a bare LF ends a line too.
bool ResponseParser::take_line(std::string_view in, std::size_t& used, std::string_view& line) {
  auto rest = in.substr(used);
  auto nl = rest.find('\n');
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  used += nl + 1;
  return true;
}

ResponseParser::Event ResponseParser::next(std::string_view in, std::size_t& used) {
  used = 0;
  // The previous piece points into bytes the caller may since have reused, so it is dropped before
  // anything else.
  body_ = {};
  while (true) {
    switch (state_) {
      case State::done:
        return Event::done;
      case State::failed:
        return Event::failed;

      case State::status_line:
      case State::header_line:
      case State::trailer: {
        std::size_t before = used;
        std::string_view line;
        // Set on sight of a byte, even when its line is still incomplete, so that `end_of_input`
        // can tell an empty reply from a cut-off head.
        if (used < in.size()) started_ = true;
        if (!take_line(in, used, line)) {
          // The unfinished line counts as well; otherwise a line that never ends would keep asking
          // for more. With 262000 bytes counted and 200 waiting, 262200 passes the limit of
          // 262144.
          if (head_bytes_ + (in.size() - used) > kMaxHeadBytes) {
            return fail(state_ == State::trailer ? "the response trailers are too large"
                                                 : "the response head is too large");
          }
          return Event::need_more;
        }
        head_bytes_ += used - before;
        if (head_bytes_ > kMaxHeadBytes) {
          return fail(state_ == State::trailer ? "the response trailers are too large"
                                               : "the response head is too large");
        }
        Event event = Event::need_more;
        if (state_ == State::status_line) {
          event = on_status_line(line);
        } else if (state_ == State::header_line) {
          event = on_header_line(line);
        } else if (line.empty()) {
          state_ = State::done;
          return Event::done;
        }
        if (event != Event::need_more) return event;
        continue;
      }

      case State::length_body:
      case State::chunk_data: {
        if (used >= in.size()) return Event::need_more;
        // The minimum is at most the bytes at hand, so narrowing loses nothing. With 10 remaining
        // and 4 at hand, 4 go out; if 8 come next, 6 go out and 2 stay unused.
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - used));
        body_ = in.substr(used, take);
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          if (state_ == State::length_body) {
            // The last piece still goes out as a body event; the following call reports done, even
            // with no input.
            state_ = State::done;
          } else {
            state_ = State::chunk_end;
          }
        }
        return Event::body;
      }

      case State::until_close:
        if (used >= in.size()) return Event::need_more;
        body_ = in.substr(used);
        used = in.size();
        return Event::body;

      case State::chunk_size: {
        std::size_t before = used;
        std::string_view line;
        if (!take_line(in, used, line)) {
          if (in.size() - used > kMaxChunkLine)
            return fail("malformed chunked body: chunk size line too long");
          return Event::need_more;
        }
        if (used - before > kMaxChunkLine)
          return fail("malformed chunked body: chunk size line too long");
        Event event = on_chunk_size(line);
        if (event != Event::need_more) return event;
        continue;
      }

      case State::chunk_end: {
        auto rest = in.substr(used);
        if (rest.empty()) return Event::need_more;
        if (rest[0] == '\n') {
          used += 1;
        } else if (rest[0] == '\r') {
          // A lone CR is left unused, so a CR LF split between two reads is judged as a whole.
          if (rest.size() < 2) return Event::need_more;
          if (rest[1] != '\n') return fail("malformed chunked body: no line end after a chunk");
          used += 2;
        } else {
          return fail("malformed chunked body: no line end after a chunk");
        }
        state_ = State::chunk_size;
        continue;
      }
    }
  }
}

// The length test comes first and makes the fixed positions valid: 7 is the minor version, 9 to 11
// the status. "HTTP/1.1 200" passes without a reason; "HTTP/1.1 2000" fails at position 12.
ResponseParser::Event ResponseParser::on_status_line(std::string_view line) {
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ') {
    return fail("malformed status line in the response");
  }
  std::uint16_t status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return fail("malformed status line in the response");
    status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
  }
  if (line.size() > 12 && line[12] != ' ') return fail("malformed status line in the response");
  if (status < 100) return fail("malformed status line in the response");
  head_.status = status;
  head_.headers.clear();
  http10_ = line[7] == '0';
  state_ = State::header_line;
  return Event::need_more;
}

ResponseParser::Event ResponseParser::on_header_line(std::string_view line) {
  if (line.empty()) return on_head_end();
  // Tested before the colon search, since a continuation may hold any text. "X: a" followed by "
  // b" gives the value "a b".
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the line continues the previous value.
    if (head_.headers.empty()) return fail("malformed header line in the response");
    auto& value = head_.headers.back().value;
    auto more = trim(line);
    if (!more.empty()) {
      value += ' ';
      value += more;
    }
    return Event::need_more;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    return fail("malformed header line in the response");
  }
  head_.headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return Event::need_more;
}

ResponseParser::Event ResponseParser::on_head_end() {
  if (head_.status < 200) {
    // An interim answer: the real one follows on the same connection.
    head_.headers.clear();
    head_.status = 0;
    state_ = State::status_line;
    return Event::need_more;
  }
  // Interim heads return above with their bytes still counted, so a run of them shares one limit
  // with the final head.
  head_bytes_ = 0;
  // The version sets the default and Connection headers adjust it: outside 1.0 they can only
  // switch it off, and in a 1.0 header naming both tokens keep-alive wins because it is tested
  // last.
  keep_alive_ = !http10_;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool other_coding = false;
  for (const auto& h : head_.headers) {
    if (iequals(h.name, "connection")) {
      if (list_has(h.value, "close")) keep_alive_ = false;
      if (http10_ && list_has(h.value, "keep-alive")) keep_alive_ = true;
    } else if (iequals(h.name, "transfer-encoding")) {
      // Only the last coding frames the body: "gzip, chunked" is chunked, "chunked, gzip" is not.
      // A later header of this name replaces the verdict.
      chunked = iequals(last_item(h.value), "chunked");
      other_coding = !chunked;
    } else if (iequals(h.name, "content-length")) {
      std::uint64_t value = 0;
      if (!parse_decimal(h.value, value) || value > kMaxLength) {
        return fail("malformed Content-Length in the response");
      }
      if (length && *length != value)
        return fail("conflicting Content-Length values in the response");
      length = value;
    }
  }
  // Order matters: a bodiless answer ignores its framing headers, and a transfer coding outranks
  // Content-Length. A malformed length has already failed above, even for a bodiless answer.
  if (no_body_ || head_.status == 204 || head_.status == 304) {
    state_ = State::done;
  } else if (chunked) {
    state_ = State::chunk_size;
  } else if (other_coding || !length) {
    state_ = State::until_close;
    keep_alive_ = false;
  } else if (*length == 0) {
    // Goes straight to done, as `length_body` would wait for a byte that never comes.
    state_ = State::done;
  } else {
    remaining_ = *length;
    state_ = State::length_body;
  }
  return Event::head;
}

// For "1a;x=y" the loop stops at index 2 with size 1 * 16 + 10 = 26, and the rest starts with ";",
// so 26 bytes of data follow.
ResponseParser::Event ResponseParser::on_chunk_size(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    int digit = hex_value(line[i]);
    if (digit < 0) break;
    size = size * 16 + static_cast<std::uint64_t>(digit);
    if (size > kMaxLength) return fail("malformed chunked body: chunk too large");
  }
  if (i == 0) return fail("malformed chunked body: bad chunk size");
  // Extensions (";name=value") are ignored; anything else is not a size line.
  auto rest = trim(line.substr(i));
  if (!rest.empty() && rest.front() != ';') return fail("malformed chunked body: bad chunk size");
  if (size == 0) {
    state_ = State::trailer;
    head_bytes_ = 0;
  } else {
    remaining_ = size;
    state_ = State::chunk_data;
  }
  return Event::need_more;
}

// Only `until_close` turns the end into a completed response; a chunked body must have reached its
// empty trailer line first.
ResponseParser::Event ResponseParser::end_of_input() {
  switch (state_) {
    case State::until_close:
      state_ = State::done;
      keep_alive_ = false;
      return Event::done;
    case State::done:
      keep_alive_ = false;
      return Event::done;
    case State::failed:
      return Event::failed;
    case State::status_line:
    case State::header_line:
      if (!started_) return fail("Empty reply from server");
      return fail("the connection closed before the response head was complete");
    case State::length_body:
      return fail(fmt::format("transfer closed with {} bytes remaining to read", remaining_));
    default:
      return fail("transfer closed with outstanding read data remaining");
  }
}

}  // namespace vantrel::resilience::detail
