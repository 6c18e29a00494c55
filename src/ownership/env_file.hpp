#pragma once
// KEY=VALUE files (".env", "*.env") as JSON objects of strings.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace vantrel::ownership {

// Reads lines ending at "\n" (one "\r" before it dropped). Skipped: comment
// lines (first character that is not white space is "#") and lines without
// "=". The key is the text before the first "=", trimmed, without a leading
// "export "; the value is everything after it, exactly as written (no
// trimming, unquoting or escapes; "#" is part of it). A later key replaces
// an earlier one. Never fails.
boost::json::object parse_env(std::string_view text);

// Keeps the comment lines and the lines without "=" (blank ones included) of
// `previous`, in order and without a trailing "\r", then adds "KEY=VALUE" for
// each member of `value` in ascending byte order of the keys (a value that is
// not a string is written empty; a `value` that is not an object adds
// nothing). Lines are joined by "\n" and the text ends with one "\n". Never
// fails.
std::string write_env(const boost::json::value& value, std::string_view previous);

}  // namespace vantrel::ownership
