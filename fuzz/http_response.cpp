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
#include "resilience/read_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const std::uint8_t count = input.ConsumeIntegral<std::uint8_t>() & 0x0F;
  std::vector<std::size_t> lengths;
  for (int k = 0; k < count; ++k)
    lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string wire = input.ConsumeRemainingBytesAsString();
  const bool no_body = flags & 1;
  const bool eof = flags & 2;

  using vantrel::testing::ReadResponse;
  const ReadResponse whole = vantrel::testing::read_response({wire}, no_body, eof);
  const ReadResponse split =
      vantrel::testing::read_response(vantrel::fuzz::split(wire, lengths), no_body, eof);
  vantrel::fuzz::require(whole.body.size() <= wire.size(), "no more body than bytes");
  vantrel::fuzz::require(whole.ending != ReadResponse::Ending::failed || !whole.error.empty(),
                         "a failure says why");
  vantrel::fuzz::require(split == whole, "the split does not change the reading", [&] {
    return "whole: " + std::to_string(whole.status) + " " + whole.error +
           "\nsplit: " + std::to_string(split.status) + " " + split.error;
  });
  return 0;
}
