#pragma once
// Reader of JSON5, the relaxed JSON many agents' settings files are written
// in: comments, trailing commas, single-quoted strings, unquoted keys,
// hexadecimal and signed numbers, a leading or trailing ".", escapes of
// every kind with line continuations, and Unicode spaces (a byte-order mark
// among them) wherever white space may stand.

#include <boost/json/value.hpp>
#include <cstddef>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantrel::ownership {

// Reads one JSON5 value of any kind from the whole of `text`. Integers
// without a fraction or exponent stay integers (int64, else uint64, else a
// double when too large); NaN and +-Infinity, which JSON cannot hold, become
// null; a key given twice keeps its last value. Strings must be valid UTF-8
// and \u escapes must pair their surrogates. Containers nest at most
// `max_depth` deep. Errors say what is wrong and give the line and column
// (counted in characters, from 1): "invalid JSON5 at line 2, column 7: ...".
[[nodiscard]] Result<boost::json::value> parse_json5(std::string_view text,
                                                     std::size_t max_depth = json::kMaxDepth);

}  // namespace vantrel::ownership
