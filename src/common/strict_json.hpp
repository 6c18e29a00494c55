#pragma once
// A JSON tree for strict record reading.
//
// Unlike a generic value, a `Node` keeps every member of an object in text
// order, repeated keys included, and remembers where in the text each value
// ended, so that record readers can refuse a repeated field and report the
// line and column at which reading stopped.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vantrel::json {

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  // Defined out of line: clang, unlike g++, instantiates pair<string, Node>
  // inside the implicit inline constructor before Node is complete, and
  // rejects the class.
  Node();

  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;  // Kind::UInt: a non-negative integer
  std::int64_t i = 0;   // Kind::Int: a negative integer
  double f = 0;         // Kind::Float: a number with a fraction or an exponent, or too large
  std::string s;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;  // in text order, repeats kept
  // Where the value ends in the source text (1-based); 0 when it came from a
  // generic value rather than from text.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool is_null() const { return kind == Kind::Null; }
};

// Parses one JSON value from text: whitespace may surround it, anything else
// after it fails with "trailing characters". Nesting beyond `kMaxDepth` fails.
// Messages carry " at line L column C".
[[nodiscard]] Result<Node> parse_node(std::string_view text);

// The same tree from an already parsed generic value (no positions).
Node to_node(const bj::value& value);

// How serde-style messages describe a value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Node& node);

}  // namespace vantrel::json
