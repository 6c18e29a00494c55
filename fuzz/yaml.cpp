// The YAML reader and writer of agents' settings files.
//
// Input: a file's text. Properties:
// - a text either fails with a message or reads as a value, whatever its
//   bytes, nesting and aliases (expansion stays within its budget);
// - a value read is written by our YAML writer as text that reads back as
//   the same value: strings stay strings however ambiguous, numbers keep
//   their kind and value. The reader yields only UTF-8, so the writer never
//   refuses what it read.

#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "ownership/yaml_codec.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto value = ownership::parse_yaml(text);
  if (!value) {
    fuzz::require(value.error().message().starts_with("invalid YAML"), "error of another kind",
                  value.error().message());
    return 0;
  }
  auto written = ownership::write_yaml(*value);
  fuzz::require(written.has_value(), "writer refused a value the reader produced",
                [&] { return written ? std::string() : written.error().message(); });
  auto again = ownership::parse_yaml(*written);
  fuzz::require(again.has_value(), "written YAML does not read back", [&] {
    return *written + "\n---- " + (again ? std::string() : again.error().message());
  });
  fuzz::require(
      json::write(*again) == json::write(*value), "written YAML reads back as another value", [&] {
        return json::write(*value) + "\n----\n" + *written + "\n----\n" + json::write(*again);
      });
  return 0;
}
