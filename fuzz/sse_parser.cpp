// The event-stream parser fed the same bytes in different splits.
//
// Input: the stream bytes, followed by a trailer read from the end: a byte
// whose low four bits count the chunk lengths (0 to 64 each) that come
// before it. Property: see sse_property.hpp.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sse_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t count = input.ConsumeIntegral<std::uint8_t>() & 0x0F;
  std::vector<std::size_t> lengths;
  for (int k = 0; k < count; ++k)
    lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string stream = input.ConsumeRemainingBytesAsString();
  vantrel::fuzz::check_split_stream({}, stream, lengths);
  return 0;
}
