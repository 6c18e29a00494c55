#pragma once
// The concrete syntax tree of a TOML document: every byte of the text it was
// read from is held in one of its pieces, so rendering an untouched tree
// gives back the input exactly. TomlDocument (toml_document.hpp) gives it its
// meaning and edits it; nothing else should need these types.
//
// The reader expects text that toml++ has accepted: it finds the extent of
// every piece and decodes keys, strings and integers, but it does not repeat
// toml++'s checks (duplicate keys, redefined tables, value ranges).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::ownership::toml_syntax {

// One part of a dotted key as written ("a", "\"b c\"", "'d'") and its name.
struct KeyPart {
  std::string raw;
  std::string name;
};

struct Key {
  std::vector<KeyPart> parts;  // never empty
  // The text between two parts: the dot and the white space around it.
  std::vector<std::string> dots;  // parts.size() - 1 of them

  void render(std::string& out) const;
};

enum class ValueType { string, integer, floating, boolean, datetime, array, inline_table };

struct InlineTable;

struct Value {
  ValueType type = ValueType::string;
  std::string raw;                     // the value's text; empty for inline tables
  std::unique_ptr<InlineTable> table;  // set for inline tables only

  // Out of line: InlineTable is incomplete here.
  Value();
  Value(ValueType t, std::string text);
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value clone() const;
  void render(std::string& out) const;
};

// A key/value pair, or in a section body a line that holds none (blank or
// comment), whose whole text is then `lead`.
struct Entry {
  bool pair = false;
  // Section body: the indentation (or the whole line of a non-pair).
  // Inline table: the white space after '{' or after the previous comma.
  std::string lead;
  Key key;
  std::string eq;  // white space, '=', white space
  Value value;
  // Section body: white space, comment and line break after the value.
  // Inline table: the white space between the value and ',' or '}'.
  std::string trail;
  bool comma = false;  // inline table: a comma follows

  Entry clone() const;
  void render(std::string& out) const;
};

struct InlineTable {
  std::vector<Entry> members;
  // The white space before '}' after a trailing comma, or inside "{ }".
  std::string tail;
};

// A table or array-of-tables header and the lines up to the next header.
struct Section {
  bool array = false;
  std::string header;             // from the start of its line through its line break
  std::vector<std::string> path;  // the header's key names
  std::vector<Entry> body;
  bool added = false;  // added by an edit, not read
};

struct Tree {
  std::string bom;          // a UTF-8 byte order mark the text began with
  std::vector<Entry> root;  // lines before the first header
  std::vector<Section> sections;
};

// Reads `text`. Nesting of arrays and inline tables deeper than `max_depth`
// is refused, so no input can exhaust the stack.
Result<Tree> parse(std::string_view text, int max_depth = 256);

void render(const Tree& tree, std::string& out);

// The type of a value from its text (an inline table's text is not read).
ValueType value_type_of(std::string_view raw);
// Decodes the text of a string value (any of the four forms).
std::optional<std::string> decode_string(std::string_view raw);
// Decodes the text of an integer value (decimal, hexadecimal, octal, binary).
std::optional<std::int64_t> decode_integer(std::string_view raw);

// A key part as written by us: bare when it can be, else a basic string.
std::string encode_key_part(std::string_view name);
// A basic string literal holding `text`.
std::string encode_string(std::string_view text);

}  // namespace vantrel::ownership::toml_syntax
