// The JSON5 reader of agents' settings files (settings.json and the like).
//
// Input: a file's text. Properties:
// - a text either fails with a message or reads as a value, whatever its
//   bytes and nesting;
// - a value read is written as pretty JSON (what the ownership journal puts
//   back into the file) that the JSON5 reader reads as the same value, and
//   the strict JSON parser accepts: a rewrite never changes or breaks a
//   setting.

#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "ownership/json5.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto value = ownership::parse_json5(text);
  if (!value) {
    fuzz::require(value.error().message().starts_with("invalid JSON5 at line "), "error without a position",
                  value.error().message());
    return 0;
  }
  const std::string pretty = json::write_pretty(*value);
  auto again = ownership::parse_json5(pretty);
  fuzz::require(again.has_value(), "pretty JSON does not read back", [&] { return pretty; });
  fuzz::require(json::write(*again) == json::write(*value), "pretty JSON reads back as another value",
                [&] { return pretty; });
  fuzz::require(json::parse(pretty).has_value(), "pretty JSON is not JSON", [&] { return pretty; });
  return 0;
}
