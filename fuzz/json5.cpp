// The JSON5 reader of agents' settings files (settings.json and the like).
//
// Input: a file's text. Properties:
// - a text either fails with a message or reads as a value, whatever its
//   bytes and nesting;
// - a value read is written as pretty JSON (what the ownership journal puts
//   back into the file) that the JSON5 reader reads as the same value, and
//   the strict JSON parser accepts: a rewrite never changes or breaks a
//   setting;
// - the same value written by our YAML writer, and by our TOML writer when
//   TOML can hold it, reads back as itself through those formats' readers.

#include "ownership/json5.hpp"

#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "ownership/toml_codec.hpp"
#include "ownership/yaml_codec.hpp"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto value = ownership::parse_json5(text);
  if (!value) {
    fuzz::require(value.error().message().starts_with("invalid JSON5 at line "),
                  "error without a position", value.error().message());
    return 0;
  }
  const std::string pretty = json::write_pretty(*value);
  auto again = ownership::parse_json5(pretty);
  fuzz::require(again.has_value(), "pretty JSON does not read back", [&] { return pretty; });
  fuzz::require(json::write(*again) == json::write(*value),
                "pretty JSON reads back as another value", [&] { return pretty; });
  fuzz::require(json::parse(pretty).has_value(), "pretty JSON is not JSON", [&] { return pretty; });

  const std::string compact = json::write(*value);
  auto yaml = ownership::write_yaml(*value);
  fuzz::require(yaml.has_value(), "YAML writer refused a value read as JSON5",
                [&] { return compact; });
  auto from_yaml = ownership::parse_yaml(*yaml);
  fuzz::require(from_yaml && json::write(*from_yaml) == compact,
                "YAML does not read back as the value", [&] {
                  return compact + "\n----\n" + *yaml + "\n----\n" +
                         (from_yaml ? json::write(*from_yaml) : from_yaml.error().message());
                });

  if (auto toml = ownership::write_toml(*value)) {
    auto from_toml = ownership::parse_toml(*toml);
    fuzz::require(from_toml && json::write(*from_toml) == compact,
                  "TOML does not read back as the value", [&] {
                    return compact + "\n----\n" + *toml + "\n----\n" +
                           (from_toml ? json::write(*from_toml) : from_toml.error().message());
                  });
  }
  return 0;
}
