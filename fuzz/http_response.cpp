// The HTTP/1.1 response reader of the client's native connections, fed the
// same bytes in different splits, as reads from a socket would bring them.
//
// Input: a first byte of flags (bit 0: the request was HEAD; bit 1: the
// connection ends after the bytes), a byte whose low four bits count the
// chunk lengths (0 to 64 each) that follow, then the response bytes.
// Properties: however the bytes are split, the reader gives the same head,
// the same body and the same ending (complete, failed or waiting, with the
// same keep-alive verdict); it never hands out more body than it was given;
// a failure always says what went wrong.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "resilience/response_parser.hpp"

namespace {

using vantrel::resilience::detail::ResponseParser;

struct Outcome {
  std::string head;  // status and headers, flattened
  std::string body;
  int ending = 0;  // 0 waiting, 1 complete, 2 failed
  bool keep_alive = false;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Reads `chunks` the way a connection does: unused bytes stay in its buffer
// and are offered again with the next read.
Outcome read(const std::vector<std::string_view>& chunks, bool no_body, bool eof) {
  ResponseParser parser;
  parser.reset(no_body);
  Outcome out;
  std::string buffer;
  std::size_t next_chunk = 0;
  while (true) {
    std::size_t used = 0;
    auto event = parser.next(buffer, used);
    vantrel::fuzz::require(used <= buffer.size(), "the reader uses no more than it was given");
    if (event == ResponseParser::Event::body) out.body += parser.body();
    buffer.erase(0, used);
    switch (event) {
      case ResponseParser::Event::head:
        out.head += std::to_string(parser.head().status);
        for (const auto& h : parser.head().headers) out.head += "\n" + h.name + ":" + h.value;
        continue;
      case ResponseParser::Event::body:
        continue;
      case ResponseParser::Event::done:
        out.ending = 1;
        out.keep_alive = parser.keep_alive();
        return out;
      case ResponseParser::Event::failed:
        out.ending = 2;
        out.error = parser.error();
        return out;
      case ResponseParser::Event::need_more:
        break;
    }
    if (next_chunk == chunks.size()) {
      if (!eof) return out;
      auto last = parser.end_of_input();
      out.ending = last == ResponseParser::Event::done ? 1 : 2;
      out.keep_alive = parser.keep_alive();
      if (out.ending == 2) out.error = parser.error();
      return out;
    }
    buffer.append(chunks[next_chunk++]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const std::uint8_t count = input.ConsumeIntegral<std::uint8_t>() & 0x0F;
  std::vector<std::size_t> lengths;
  for (int k = 0; k < count; ++k) lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string wire = input.ConsumeRemainingBytesAsString();
  const bool no_body = flags & 1;
  const bool eof = flags & 2;

  const Outcome whole = read({wire}, no_body, eof);
  const Outcome split = read(vantrel::fuzz::split(wire, lengths), no_body, eof);
  vantrel::fuzz::require(whole.body.size() <= wire.size(), "no more body than bytes");
  vantrel::fuzz::require(whole.ending != 2 || !whole.error.empty(), "a failure says why");
  vantrel::fuzz::require(split == whole, "the split does not change the reading", [&] {
    return "whole: " + whole.head + " | " + std::to_string(whole.ending) + " " + whole.error +
           "\nsplit: " + split.head + " | " + std::to_string(split.ending) + " " + split.error;
  });
  return 0;
}
