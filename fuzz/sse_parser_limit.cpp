// The event-stream parser at its 2 MiB frame limit.
//
// Each input is preceded by a "data:" line padded to within 0 to 15 bytes of
// the limit, so that the limit is met by every kind of split of the blank
// line that ends the frame, with and without bytes that push it over.
// Input: the bytes that follow the padded line, then a trailer read from the
// end: a byte holding the shortfall (high four bits) and the count of chunk
// lengths (low four bits) that come before it. Property: see
// sse_property.hpp. Slow by nature (two 2 MiB frames per input), so kept
// apart from the parser's main target.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sse_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string padded = [] {
    std::string line = "data:";
    line.append(vantrel::protocol::stream::kMaxSseFrameBytes - line.size(), 'x');
    return line;
  }();

  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> lengths;
  for (int k = flags & 0x0F; k > 0; --k)
    lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 8));
  const std::string stream = input.ConsumeRemainingBytesAsString();
  const std::string_view prefix = std::string_view(padded).substr(0, padded.size() - (flags >> 4));
  vantrel::fuzz::check_split_stream(prefix, stream, lengths);
  return 0;
}
