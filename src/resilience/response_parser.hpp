#pragma once
// An incremental reader of one HTTP/1.1 response as it arrives on a
// connection: the head (interim 1xx answers skipped), then the body framed by
// Content-Length, the chunked coding or the connection's end.
//
// Pull style: the caller hands it the bytes it holds and gets one event and
// the number of bytes used; bytes not used must be offered again, with more
// behind them. Body pieces are views into the caller's bytes. Nothing here
// does I/O, so a caller can stop between two events (a paused reader) and
// go on later. Internal to the module.

#include <cstdint>
#include <string>
#include <string_view>

#include "resilience/http.hpp"

namespace vantrel::resilience::detail {

struct Head {
  std::uint16_t status = 0;
  Headers headers;
};

class ResponseParser {
 public:
  enum class Event {
    need_more,  // every whole item was used: more bytes are needed
    head,       // the final head is complete: see `head()`
    body,       // a piece of the body: see `body()`
    done,       // the response is complete
    failed      // the response is malformed: see `error()`
  };

  // Largest head (status line and header lines, interim answers included)
  // or trailer block accepted.
  static constexpr std::size_t kMaxHeadBytes = 256 * 1024;

  // Starts a new response. `no_body`: the request was HEAD, so the answer
  // has no body whatever its headers say.
  void reset(bool no_body);

  // Reads from `in`; `used` is set to the bytes consumed.
  Event next(std::string_view in, std::size_t& used);

  // The connection ended after every byte was offered: done for a body
  // that runs until the close, failed otherwise.
  Event end_of_input();

  // Valid after Event::head until the next `reset`; may be moved from.
  Head& head() { return head_; }
  std::string_view body() const { return body_; }
  const std::string& error() const { return error_; }
  // True after Event::done when the connection may carry another request.
  bool keep_alive() const { return keep_alive_; }
  // True once any byte of this response was consumed.
  bool started() const { return started_; }
  // True while the body is being read (a body event may come next).
  bool in_body() const;

 private:
  enum class State {
    status_line,
    header_line,
    length_body,
    chunk_size,
    chunk_data,
    chunk_end,
    trailer,
    until_close,
    done,
    failed
  };

  Event fail(std::string message);
  // Consumes a whole line (without its CR LF) from `in` at `used`; false
  // when no whole line is there yet.
  bool take_line(std::string_view in, std::size_t& used, std::string_view& line);
  Event on_status_line(std::string_view line);
  Event on_header_line(std::string_view line);
  Event on_head_end();
  Event on_chunk_size(std::string_view line);

  State state_ = State::status_line;
  bool no_body_ = false;
  bool started_ = false;
  bool keep_alive_ = false;
  bool http10_ = false;
  std::size_t head_bytes_ = 0;   // of the current head or trailer block
  std::uint64_t remaining_ = 0;  // of the length body or the current chunk
  Head head_;
  std::string_view body_;
  std::string error_;
};

}  // namespace vantrel::resilience::detail
