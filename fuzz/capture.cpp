// The traffic capture reading a copy of an upstream answer.
//
// Input: the upstream body, followed by a trailer read from the end: a flags
// byte (event stream or whole body, upstream protocol, whether the body
// reached its end) and up to 15 chunk lengths. Property: the finished request
// log (tokens, status, error text, which times were taken) does not depend
// on how the body was split into chunks.

#include "traffic/capture.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "fuzz_support.hpp"

using namespace vantrel;
namespace bj = boost::json;

namespace {

struct Setup {
  bool sse;
  fuzz::Protocol protocol;
  bool completed;
  std::uint64_t choices;
};

config::RequestLog run(const Setup& setup, std::string_view body,
                       const std::vector<std::size_t>& lengths) {
  bj::object request{{"model", "m"}, {"stream", setup.sse}, {"n", setup.choices}};
  traffic::Capture capture("chat/completions", request, {});
  capture.set_sse(setup.sse);
  capture.set_protocol(setup.protocol);
  capture.log().status_code = 200;
  for (std::string_view chunk : fuzz::split(body, lengths)) capture.bytes(chunk);
  config::RequestLog log = capture.finish(setup.completed);
  // What depends on the clock or is new for every capture.
  log.id.clear();
  log.created_at.clear();
  log.duration_ms = 0;
  log.upstream_duration_ms = 0;
  if (log.first_byte_ms) log.first_byte_ms = 0;
  if (log.first_content_ms) log.first_content_ms = 0;
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const std::uint8_t split = input.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> lengths;
  for (int k = split & 0x0F; k > 0; --k)
    lengths.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string body = input.ConsumeRemainingBytesAsString();

  const Setup setup{(flags & 0x01) == 0, fuzz::kProtocols[(flags >> 1) % 3], (flags & 0x10) == 0,
                    (flags & 0x20) ? std::uint64_t{2} : std::uint64_t{1}};
  const config::RequestLog whole = run(setup, body, {});
  const config::RequestLog pieces = run(setup, body, lengths);
  fuzz::require(whole == pieces, "a split upstream body is recorded as the whole one", [&] {
    return "whole: " + json::to_json(whole) + "\nsplit: " + json::to_json(pieces);
  });
  return 0;
}
