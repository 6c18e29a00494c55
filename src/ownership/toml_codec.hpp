#pragma once
// TOML settings files as JSON values, and JSON values as new TOML documents
// (comments and layout of a previous file are not kept; the structure-
// preserving edits of an existing file are the TOML editor's).

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantrel::ownership {

// Reads a TOML document: tables become objects, integers int64, floats
// doubles (nan and inf, which JSON cannot hold, become null), and dates and
// times their RFC 3339 text ("1979-05-27T07:32:00Z"). Errors give the
// reader's message with its line and column.
[[nodiscard]] Result<boost::json::value> parse_toml(std::string_view text,
                                                    std::size_t max_depth = json::kMaxDepth);

// A new TOML document of `value`, which must be an object:
// - members that are plain values first, in key order, then the tables;
//   every nested object is a table under its own header, an array of only
//   objects an array of tables, objects inside other arrays inline tables;
// - a table holding only tables gets no header; an empty table keeps its own;
// - an array of two or more elements is written one element to a line,
//   indented four spaces, each followed by a comma; shorter ones on one line.
// Fails for a value TOML cannot hold: a top level that is not an object,
// null, an integer above 2^63-1, or text that is not valid UTF-8; the message
// names the key.
[[nodiscard]] Result<std::string> write_toml(const boost::json::value& value);

}  // namespace vantrel::ownership
