#pragma once
// Agent configuration files of every format as JSON values and back, the
// format chosen from the file's name alone, never from its content:
//
//   extension "toml"                       TOML, written as a new document
//   extension "yaml" or "yml"              YAML
//   extension "env", or the name ".env"    KEY=VALUE lines, comments kept
//   anything else (".json", ".jsonc", none, "config.TOML")   JSON5 read,
//                                          pretty JSON written
//
// Extensions and names are compared byte for byte, so "config.TOML" is read
// as JSON5, ".toml" has no extension and ".env.local" has "local". Neither
// function touches a file; writing is ownership::atomic's.

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::ownership {

// The JSON value of a configuration file's `text`; `path` only picks the
// format. An empty or white-space-only text (Unicode white space) is an
// empty object whatever the format. A text its reader rejects fails with the
// reader's message (line and column) and no context of ours. Env files never
// fail.
[[nodiscard]] Result<boost::json::value> parse(const std::filesystem::path& path,
                                               std::string_view text);

// The text of `value` for the file at `path`. `previous` is the text being
// replaced (empty when there is none): env files keep its comment lines, and
// YAML writes the scalars it holds unchanged as it spelled them. Objects are written with keys in
// ascending byte order. Fails with the writer's message when TOML cannot hold the value (not an
// object, null, ...) or YAML meets text that is not UTF-8; JSON and env files
// never fail. JSON has no final newline; YAML and env files end with one.
[[nodiscard]] Result<std::string> serialize(const std::filesystem::path& path,
                                            const boost::json::value& value,
                                            std::string_view previous = {});

}  // namespace vantrel::ownership
