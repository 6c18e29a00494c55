#pragma once
// Drives a `ResponseParser` the way a connection does, over bytes that
// arrive in the given pieces: unused bytes stay buffered and are offered
// again with the next piece. Shared by the reader's tests and its fuzz
// target.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "resilience/response_parser.hpp"

namespace vantrel::testing {

struct ReadResponse {
  std::uint16_t status = 0;
  resilience::Headers headers;
  std::string body;
  enum class Ending { waiting, done, failed } ending = Ending::waiting;
  bool keep_alive = false;  // after done
  std::string error;        // after failed

  bool operator==(const ReadResponse& other) const {
    if (status != other.status || body != other.body || ending != other.ending ||
        keep_alive != other.keep_alive || error != other.error ||
        headers.size() != other.headers.size()) {
      return false;
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (headers[i].name != other.headers[i].name || headers[i].value != other.headers[i].value)
        return false;
    }
    return true;
  }
};

// `eof`: the connection ends after the last piece.
inline ReadResponse read_response(const std::vector<std::string_view>& pieces, bool no_body,
                                  bool eof) {
  using resilience::detail::ResponseParser;
  ResponseParser parser;
  parser.reset(no_body);
  ReadResponse out;
  std::string buffer;
  std::size_t next_piece = 0;
  while (true) {
    std::size_t used = 0;
    auto event = parser.next(buffer, used);
    if (used > buffer.size()) {
      out.ending = ReadResponse::Ending::failed;
      out.error = "the reader used more bytes than it was given";
      return out;
    }
    if (event == ResponseParser::Event::body) out.body += parser.body();  // a view into `buffer`
    buffer.erase(0, used);
    switch (event) {
      case ResponseParser::Event::head:
        out.status = parser.head().status;
        out.headers = parser.head().headers;
        continue;
      case ResponseParser::Event::body:
        continue;
      case ResponseParser::Event::done:
        out.ending = ReadResponse::Ending::done;
        out.keep_alive = parser.keep_alive();
        return out;
      case ResponseParser::Event::failed:
        out.ending = ReadResponse::Ending::failed;
        out.error = parser.error();
        return out;
      case ResponseParser::Event::need_more:
        break;
    }
    if (next_piece == pieces.size()) {
      if (!eof) return out;
      if (parser.end_of_input() == ResponseParser::Event::done) {
        out.ending = ReadResponse::Ending::done;
        out.keep_alive = parser.keep_alive();
      } else {
        out.ending = ReadResponse::Ending::failed;
        out.error = parser.error();
      }
      return out;
    }
    buffer.append(pieces[next_piece++]);
  }
}

}  // namespace vantrel::testing
