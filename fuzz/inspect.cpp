// Request inspection: what routing, session stickiness and the request log
// read out of an agent's request headers and body.
//
// Input: up to six header fields, each a name and a value ended by a
// backslash and any other byte ("\\\\" is one backslash), then the body as
// JSON text. Properties, for every endpoint:
// - the prompt handed to the classifier is whole UTF-8 and holds at most
//   the text budget of characters: a long text is cut between characters;
// - the routing features survive the record writer and reader that carry
//   them to the route preview;
// - the agent's display name is visible text of at most 80 characters.

#include "traffic/inspect.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/record.hpp"
#include "fuzz_support.hpp"
#include "protocol/stream/sse_parser.hpp"
#include "router/input/route_preview_input.hpp"
#include "traffic/agent.hpp"
#include "traffic/capture.hpp"
#include "traffic/headers.hpp"

using namespace vantrel;

namespace {

std::uint64_t characters(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int header_count = input.ConsumeIntegralInRange(0, 6);
  traffic::HeaderMap headers;
  for (int k = 0; k < header_count; ++k) {
    std::string name = input.ConsumeRandomLengthString(64);
    std::string value = input.ConsumeRandomLengthString(256);
    headers.add(std::move(name), std::move(value));
  }
  auto body = fuzz::parse_json(input.ConsumeRemainingBytesAsString());
  if (!body) return 0;

  const std::string agent = traffic::identify_agent(headers);
  fuzz::require(traffic::is_visible_text(agent) && agent.size() <= 80,
                "an agent name is short visible text", agent);
  (void)traffic::session_id(headers, *body);

  for (const char* endpoint : {"chat/completions", "responses", "messages"}) {
    const router::RoutePreviewInput features = traffic::inspect_request(*body, endpoint);
    fuzz::require(protocol::stream::check_utf8(features.prompt).has_value(),
                  "a prompt is whole UTF-8", features.prompt);
    fuzz::require(characters(features.prompt) <= traffic::kTextBudget,
                  "a prompt keeps to the text budget");
    fuzz::require(features.estimated_context_tokens >= 1, "a request counts at least one token");

    const std::string written = json::to_json(features);
    auto read = json::from_text<router::RoutePreviewInput>(written);
    fuzz::require(read.has_value() && *read == features, "routing features read back unchanged",
                  written);

    traffic::Capture capture(endpoint, *body, headers);
    fuzz::require(capture.log().agent == agent, "the capture names the agent as inspection does");
  }
  return 0;
}
