#pragma once
// YAML settings files as JSON values, and JSON values as block YAML.

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantrel::ownership {

// Reads a one-document YAML text. Plain scalars resolve by the YAML 1.2 core
// schema (null, booleans, decimal/0o/0x integers, floats, with .inf and .nan
// read as null since JSON cannot hold them); quoted and block scalars, and
// scalars tagged !!str, are strings. Mapping keys must be scalars and are
// taken as their text; a key given twice keeps its last value. Aliases are
// expanded, within a size budget that a small file cannot exceed by nesting
// aliases (a "billion laughs" text fails instead of exhausting memory).
// Nesting is bounded by `max_depth`. A text with no document reads as null;
// one with several fails, as does a scalar that is not valid UTF-8.
[[nodiscard]] Result<boost::json::value> parse_yaml(std::string_view text,
                                                    std::size_t max_depth = json::kMaxDepth);

// Block YAML of `value`: mappings with keys in ascending byte order, two
// spaces of indentation per level, "{}"/"[]" for empty containers, and a
// final newline. A string is written plain only when neither a YAML 1.1 nor a
// 1.2 reader would take it for anything else ("yes", "~", "", "010", "1e3",
// leading or trailing spaces, indicators...); otherwise double-quoted with
// escapes. Fails only for a string or key that is not valid UTF-8.
//
// `previous` is the text being replaced (empty when there is none). A key or
// a scalar that it holds at the same place with the same value is written as
// it was written there: a plain one plain, in the user's own spelling, and a
// quoted one quoted. So a value we did not change keeps its meaning for the
// agent's own reader, whichever YAML version it reads ("no" stays false for
// a YAML 1.1 reader, a date stays a date, "010" stays octal). A previous text
// that does not read is ignored.
[[nodiscard]] Result<std::string> write_yaml(const boost::json::value& value,
                                             std::string_view previous = {});

}  // namespace vantrel::ownership
