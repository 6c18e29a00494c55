/*
 * Maps a file's name to one of four formats, then hands the text or the value to that format's
 * reader or writer. Both directions ask the same chooser, so a file is written back in the format
 * it was read as.
 */
#include "ownership/codec.hpp"

#include <boost/json/object.hpp>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "ownership/env_file.hpp"
#include "ownership/json5.hpp"
#include "ownership/toml_codec.hpp"
#include "ownership/yaml_codec.hpp"
#include "platform/paths.hpp"

namespace vantrel::ownership {

namespace {

enum class Format { Toml, Yaml, Env, Json };

Format format_of(const std::filesystem::path& path) {
  const auto extension = platform::extension(path);
  if (extension == "yaml" || extension == "yml") return Format::Yaml;
  if (extension == "toml") return Format::Toml;
  // A leading dot begins no extension, so "prod.env" matches by extension but ".env" only by its
  // name.
  if (extension == "env" || platform::file_name(path) == ".env") return Format::Env;
  return Format::Json;
}

}  // namespace

Result<boost::json::value> parse(const std::filesystem::path& path, std::string_view text) {
  // The validity check keeps malformed UTF-8 from passing as blank text; it goes on to the
  // format's reader.
  if (utf8::first_non_space(text) == utf8::kInvalid && utf8::valid(text))
    return boost::json::object();
  switch (format_of(path)) {
    case Format::Toml:
      return parse_toml(text);
    case Format::Yaml:
      return parse_yaml(text);
    case Format::Env:
      return parse_env(text);
    case Format::Json:
      break;
  }
  return parse_json5(text);
}

Result<std::string> serialize(const std::filesystem::path& path, const boost::json::value& value,
                              std::string_view previous) {
  switch (format_of(path)) {
    case Format::Yaml:
      return write_yaml(value, previous);
    case Format::Toml:
      // Only YAML and env use `previous`; comments in replaced TOML or JSON text are lost.
      return write_toml(value);
    case Format::Env:
      return write_env(value, previous);
    case Format::Json:
      break;
  }
  return json::write_pretty(value);
}

}  // namespace vantrel::ownership
