// The Gemini generate-content bridge, both ways.
//
// Input: one JSON text, read as a Gemini request (then routed on as the
// chat-completions request it becomes, to every upstream protocol), as a
// chat-completions answer to give back as a Gemini response, and as a
// function-declaration schema to normalise. Property: normalising a schema
// twice changes nothing the first pass did not.

#include "gemini_bridge/gemini_bridge.hpp"

#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "protocol/request/convert_request.hpp"

using namespace vantrel;
using fuzz::Protocol;
namespace bj = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = fuzz::parse_json(fuzz::as_text(data, size));
  if (!body) return 0;

  if (auto chat = gemini_bridge::request("fuzz-model", *body)) {
    const std::string text = chat->text();
    auto posted = json::parse(text);
    fuzz::require(posted.has_value(), "a bridged request is valid JSON", text);
    for (Protocol upstream : fuzz::kProtocols) {
      (void)protocol::request::convert_request(*posted, Protocol::ChatCompletions, upstream,
                                               "fuzz-model");
    }
  }

  if (auto answer = gemini_bridge::response(*body)) {
    const std::string written = json::write(*answer);
    fuzz::require(json::parse(written).has_value(), "a bridged answer is valid JSON", written);
  }

  bj::value schema = *body;
  gemini_bridge::normalize_schema(schema);
  bj::value again = schema;
  gemini_bridge::normalize_schema(again);
  // Compared as written text: the parser reads "0e400" as NaN, which equals
  // nothing, and the writer gives it as 0.0.
  const std::string once = json::write(schema);
  fuzz::require(json::write(again) == once, "normalising a schema is idempotent", once);
  return 0;
}
