/*
 * Splits TOML text into pieces that keep their spelling, joins them again, and converts keys,
 * strings and integers between text and value. One cursor, i_, runs through the text: run() takes
 * it line by line and hands over to header() or pair(), while value() recurses through array() and
 * inline_table(). Each piece is cut out between two cursor positions, so one piece must end
 * exactly where the next begins or rendering would lose bytes. Keys are decoded while parsing;
 * values keep their text, and decode_string() and decode_integer() read it on demand.
 */
#include "ownership/toml_syntax.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/utf8.hpp"

namespace vantrel::ownership::toml_syntax {
namespace {

// Line breaks are left out on purpose: skip_ws() and take_ws() build on this and so can't run past
// the end of a line.
bool is_ws(char c) {
  return c == ' ' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
// Characters of numbers, booleans and date-times.
bool is_scalar_char(char c) {
  // The '-' of dates and negative numbers comes in through is_bare_key_char.
  return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
}

// "YYYY-MM-DD", the date that a space may join to a time.
bool is_full_date(std::string_view t) {
  // Checks shape only: digits everywhere but at positions 4 and 7, so "2024-99-99" passes too. The
  // size test comes first because the indexing below is unchecked.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!is_digit(t[i])) return false;
  }
  return true;
}

// Holds a view of the text, which must stay alive while run() works. What goes into the tree is
// copied to strings, so the finished tree doesn't depend on the text.
class Parser {
 public:
  Parser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  // Each turn of the loop consumes one whole line, or a pair whose value may span several,
  // including its line break. White space is skipped before the line's kind is known, so `start`
  // is kept to put the indentation back into the piece.
  Result<Tree> run() {
    Tree tree;
    if (s_.starts_with("\xEF\xBB\xBF")) {
      tree.bom = std::string(s_.substr(0, 3));
      i_ = 3;
    }
    std::vector<Entry>* body = &tree.root;
    while (!eof()) {
      const std::size_t start = i_;
      skip_ws();
      // A '\r' is let in here so that blank CRLF lines reach line_end(), which refuses it unless
      // '\n' follows.
      if (eof() || peek() == '#' || peek() == '\n' || peek() == '\r') {
        VANTREL_TRY_VOID(line_end());
        Entry line;
        line.lead = std::string(s_.substr(start, i_ - start));
        body->push_back(std::move(line));
      } else if (peek() == '[') {
        Section section = VANTREL_TRY(header(start));
        tree.sections.push_back(std::move(section));
        // Adding a section may move the others in memory and leave the old pointer dangling, so it
        // is taken afresh after each push_back.
        body = &tree.sections.back().body;
      } else {
        Entry entry;
        entry.pair = true;
        entry.lead = std::string(s_.substr(start, i_ - start));
        VANTREL_TRY_VOID(pair(entry, 0));
        // line_end() moves the cursor past a comment and the line break, so `trail` gets the
        // spaces, the comment and the break in one piece. For "a = 1  # x" it starts right after
        // the 1.
        const std::size_t trail = i_;
        skip_ws();
        VANTREL_TRY_VOID(line_end());
        entry.trail = std::string(s_.substr(trail, i_ - trail));
        body->push_back(std::move(entry));
      }
    }
    return tree;
  }

 private:
  bool eof() const { return i_ >= s_.size(); }
  // Looking past the end gives '\0', which matches no syntax character, so callers can look ahead
  // without a bounds check. A NUL byte in the text looks the same, hence the eof() tests in the
  // loops.
  char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void skip_ws() {
    while (!eof() && is_ws(peek())) ++i_;
  }
  std::string take_ws() {
    const std::size_t start = i_;
    skip_ws();
    return std::string(s_.substr(start, i_ - start));
  }

  std::unexpected<Error> error(std::string_view what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return failf("{} at line {}, column {}", what, line, column);
  }

  // An optional comment, then a line break or the end of the text.
  Result<void> line_end() {
    if (peek() == '#') {
      while (!eof() && peek() != '\n') ++i_;
      // The loop above stops at '\n', so the '\r' of a CRLF break has already been taken as part
      // of the comment.
      if (!eof()) ++i_;
      return {};
    }
    if (eof()) return {};
    if (peek() == '\n') {
      ++i_;
      return {};
    }
    if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
      return {};
    }
    return error("expected the end of the line");
  }

  // `start` lies before the indentation, so the header text covers the whole line with its comment
  // and break. The names are moved into `path`, while the key's own spelling is dropped because
  // `header` already holds it.
  Result<Section> header(std::size_t start) {
    Section section;
    ++i_;
    // The second bracket must follow the first directly: in "[ [a]]" the space leaves `array`
    // false and parse_key() then fails on the '['.
    if (peek() == '[') {
      section.array = true;
      ++i_;
    }
    skip_ws();
    Key key = VANTREL_TRY(parse_key());
    skip_ws();
    if (peek() != ']') return error("expected ']'");
    ++i_;
    if (section.array) {
      if (peek() != ']') return error("expected ']]'");
      ++i_;
    }
    skip_ws();
    VANTREL_TRY_VOID(line_end());
    section.header = std::string(s_.substr(start, i_ - start));
    for (auto& part : key.parts) section.path.push_back(std::move(part.name));
    return section;
  }

  // key, '=', value; `lead` and `trail` are the caller's.
  Result<void> pair(Entry& entry, int depth) {
    // parse_key() leaves the cursor right after the last part, so the white space before '=' falls
    // into `eq`. "a . b = 1" gives the parts "a" and "b", the dot text " . " and the eq " = ".
    entry.key = VANTREL_TRY(parse_key());
    const std::size_t eq = i_;
    skip_ws();
    if (peek() != '=') return error("expected '='");
    ++i_;
    skip_ws();
    entry.eq = std::string(s_.substr(eq, i_ - eq));
    entry.value = VANTREL_TRY(value(depth));
    return {};
  }

  Result<Key> parse_key() {
    Key key;
    for (;;) {
      KeyPart part = VANTREL_TRY(key_part());
      key.parts.push_back(std::move(part));
      const std::size_t before = i_;
      skip_ws();
      if (peek() != '.') {
        // No dot follows, so the white space just skipped isn't part of the key. The cursor goes
        // back to let the caller store it.
        i_ = before;
        return key;
      }
      ++i_;
      skip_ws();
      key.dots.emplace_back(s_.substr(before, i_ - before));
    }
  }

  Result<KeyPart> key_part() {
    const std::size_t start = i_;
    if (peek() == '"' || peek() == '\'') {
      // The scan returns the end without moving i_, so an error in the string or its escapes is
      // reported at the opening quote. The cursor moves only after decoding has succeeded.
      const std::size_t end = VANTREL_TRY(single_line_string(peek()));
      KeyPart part;
      part.raw = std::string(s_.substr(start, end - start));
      auto name = decode_string(part.raw);
      if (!name) return error("invalid quoted key");
      part.name = std::move(*name);
      i_ = end;
      return part;
    }
    while (!eof() && is_bare_key_char(peek())) ++i_;
    if (i_ == start) return error("expected a key");
    std::string raw(s_.substr(start, i_ - start));
    return KeyPart{raw, raw};
  }

  // The end of the one-line string opening at i_ with `quote`.
  Result<std::size_t> single_line_string(char quote) const {
    std::size_t j = i_ + 1;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '\n') break;
      // A backslash hides the next character in double-quoted strings only. In 'C:\' it is plain
      // text and the quote after it closes the string.
      if (c == '\\' && quote == '"') {
        j += 2;
        continue;
      }
      if (c == quote) return j + 1;
      ++j;
    }
    return error("unterminated string");
  }

  // The end of the multi-line string opening at i_ with three `quote`s. The
  // closing delimiter is the last three of a run of up to five quotes.
  Result<std::size_t> multi_line_string(char quote) const {
    std::size_t j = i_ + 3;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '\\' && quote == '"') {
        j += 2;
        continue;
      }
      if (c == quote) {
        std::size_t run = 0;
        while (j + run < s_.size() && s_[j + run] == quote) ++run;
        if (run >= 3) return j + std::min<std::size_t>(run, 5);
        // One or two quotes are content, so the scan goes on behind them.
        j += run;
        continue;
      }
      ++j;
    }
    return error("unterminated multi-line string");
  }

  Result<Value> value(int depth) {
    // Scalars count as a level too. With a limit of 1, "[[]]" is read, but "[[1]]" is refused
    // because the 1 sits at depth 2.
    if (depth > max_depth_) return error("values nested too deeply");
    const std::size_t start = i_;
    const char c = peek();
    if (c == '"' || c == '\'') {
      // An empty string "" has a matching second character but not a third, so it takes the
      // one-line path.
      const bool multi = peek(1) == c && peek(2) == c;
      i_ = multi ? VANTREL_TRY(multi_line_string(c)) : VANTREL_TRY(single_line_string(c));
      return Value(ValueType::string, std::string(s_.substr(start, i_ - start)));
    }
    if (c == '[') {
      VANTREL_TRY_VOID(array(depth));
      return Value(ValueType::array, std::string(s_.substr(start, i_ - start)));
    }
    if (c == '{') return inline_table(depth);
    return scalar();
  }

  // White space, line breaks and comments between array elements.
  void skip_array_space() {
    for (;;) {
      if (is_ws(peek()) || peek() == '\n') {
        ++i_;
      } else if (peek() == '\r' && peek(1) == '\n') {
        i_ += 2;
      } else if (peek() == '#') {
        while (!eof() && peek() != '\n') ++i_;
      } else {
        return;
      }
    }
  }

  // Elements are parsed only to find where the array ends; their values are thrown away and
  // value() keeps the array's text as a whole. Testing for ']' at the top of the loop admits both
  // "[]" and a trailing comma as in "[1, ]", while "[,]" fails in scalar().
  Result<void> array(int depth) {
    ++i_;
    for (;;) {
      skip_array_space();
      if (peek() == ']') {
        ++i_;
        return {};
      }
      VANTREL_TRY(value(depth + 1));
      skip_array_space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return {};
      }
      return error("expected ',' or ']' in an array");
    }
  }

  Result<Value> inline_table(int depth) {
    ++i_;
    auto table = std::make_unique<InlineTable>();
    // White space is read before it is known whose it is: it becomes the next member's `lead`, or
    // the table's `tail` if '}' follows. In "{ a = 1, }" the first space is the lead of `a` and
    // the one after the comma is the tail. take_ws() stops at line breaks, so a table that spans
    // lines is refused.
    std::string lead = take_ws();
    if (peek() == '}') {
      ++i_;
      table->tail = std::move(lead);
    } else {
      for (;;) {
        Entry member;
        member.pair = true;
        member.lead = std::move(lead);
        VANTREL_TRY_VOID(pair(member, depth + 1));
        member.trail = take_ws();
        if (peek() == ',') {
          ++i_;
          member.comma = true;
          table->members.push_back(std::move(member));
          lead = take_ws();
          if (peek() == '}') {
            ++i_;
            table->tail = std::move(lead);
            break;
          }
          continue;
        }
        if (peek() == '}') {
          ++i_;
          table->members.push_back(std::move(member));
          break;
        }
        return error("expected ',' or '}' in an inline table");
      }
    }
    Value v;
    v.type = ValueType::inline_table;
    v.table = std::move(table);
    return v;
  }

  Result<Value> scalar() {
    const std::size_t start = i_;
    while (!eof() && is_scalar_char(peek())) ++i_;
    // "1979-05-27 07:32:00": a space may stand between date and time.
    if (is_full_date(s_.substr(start, i_ - start)) && peek() == ' ' && is_digit(peek(1)) &&
        is_digit(peek(2)) && peek(3) == ':') {
      // The look-ahead for two digits and a colon keeps a date followed by a space and a comment
      // from swallowing that space.
      ++i_;
      while (!eof() && is_scalar_char(peek())) ++i_;
    }
    if (i_ == start) return error("expected a value");
    std::string text(s_.substr(start, i_ - start));
    return Value(value_type_of(text), std::move(text));
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int max_depth_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body of a basic string, escapes resolved. In a multi-line string a
// backslash at the end of a line removes the line break and the white space
// after it.
std::optional<std::string> decode_basic(std::string_view body, bool multi) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A lone backslash at the end of the body has nothing to escape.
    if (++i >= body.size()) return std::nullopt;
    const char e = body[i];
    switch (e) {
      case 'b':
        out += '\b';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'r':
        out += '\r';
        continue;
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
          if (i + k >= body.size()) return std::nullopt;
          const int h = hex_value(body[i + k]);
          if (h < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(h);
        }
        // Surrogates and values above U+10FFFF are no characters and have no UTF-8 form. Eight
        // hexadecimal digits just fill `cp`, so it can't overflow before this test.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        utf8::append(out, cp);
        // `i` stands on the 'u'; this moves it to the last digit, and the loop's own step goes on
        // from there.
        i += digits;
        continue;
      }
      default:
        break;
    }
    // Reached only for a character that is no known escape, which a one-line string can't contain.
    if (!multi) return std::nullopt;
    // Line-ending backslash: only white space may stand before the break.
    std::size_t k = i;
    while (k < body.size() && is_ws(body[k])) ++k;
    if (k < body.size() && body[k] == '\r') ++k;
    if (k >= body.size() || body[k] != '\n') return std::nullopt;
    while (k < body.size() && (is_ws(body[k]) || body[k] == '\n' || body[k] == '\r')) ++k;
    // Stops one short because the loop adds one. For "a", backslash, line break, two spaces, "b",
    // k ends at 5 and i becomes 4, so the next character read is the "b" at 5.
    i = k - 1;
  }
  return out;
}

// The body of a multi-line string loses one line break right after the
// opening delimiter.
std::string_view drop_first_newline(std::string_view body) {
  if (body.starts_with("\n")) return body.substr(1);
  if (body.starts_with("\r\n")) return body.substr(2);
  return body;
}

}  // namespace

ValueType value_type_of(std::string_view t) {
  if (t.starts_with("\"") || t.starts_with("'")) return ValueType::string;
  if (t.starts_with("[")) return ValueType::array;
  if (t.starts_with("{")) return ValueType::inline_table;
  if (t == "true" || t == "false") return ValueType::boolean;
  if (t.find(':') != std::string_view::npos || (t.size() >= 5 && t[4] == '-' && is_digit(t[0]))) {
    return ValueType::datetime;
  }
  // Must come before the float test, since hexadecimal digits may include 'e' or 'E', as in
  // "0x1E".
  if (t.starts_with("0x") || t.starts_with("0o") || t.starts_with("0b")) return ValueType::integer;
  // The 'i' and 'n' catch "inf" and "nan". "true" and "false" contain an 'e' too and have to be
  // gone by this point.
  if (t.find_first_of(".eEin") != std::string_view::npos) return ValueType::floating;
  return ValueType::integer;
}

// Writes the spelling, not the decoded names, so a changed name shows only if `raw` changes with
// it. Each part after the first needs its entry in `dots`; the access is unchecked.
void Key::render(std::string& out) const {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += dots[i - 1];
    out += parts[i].raw;
  }
}

Value::Value() = default;
Value::Value(ValueType t, std::string text) : type(t), raw(std::move(text)) {}
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// A deep copy: Value can't be copied because it owns its table, so this and Entry::clone() call
// each other down through nested tables.
Value Value::clone() const {
  Value v(type, raw);
  if (table) {
    v.table = std::make_unique<InlineTable>();
    v.table->tail = table->tail;
    for (const auto& m : table->members) v.table->members.push_back(m.clone());
  }
  return v;
}

void Value::render(std::string& out) const {
  // The table decides, not `type`. Changes to the members of an inline table therefore show up in
  // the output, while other values are written from `raw`.
  if (!table) {
    out += raw;
    return;
  }
  out += '{';
  for (const auto& m : table->members) {
    m.render(out);
    // Commas come from the members' flags and are not worked out from position. A member added at
    // the end needs the flag set on the one before it.
    if (m.comma) out += ',';
  }
  out += table->tail;
  out += '}';
}

// Copies field by field because of the move-only value. A field added to Entry has to be added
// here as well, or clones lose it.
Entry Entry::clone() const {
  Entry e;
  e.pair = pair;
  e.lead = lead;
  e.key = key;
  e.eq = eq;
  e.value = value.clone();
  e.trail = trail;
  e.comma = comma;
  return e;
}

void Entry::render(std::string& out) const {
  out += lead;
  // A blank or comment line has its whole text in `lead`. For pairs, the comma is left to
  // Value::render(), which writes it after `trail`.
  if (!pair) return;
  key.render(out);
  out += eq;
  value.render(out);
  out += trail;
}

Result<Tree> parse(std::string_view text, int max_depth) {
  return Parser(text, max_depth).run();
}

// Appends to `out` without clearing it and adds no line breaks of its own. If the text ended
// without one, an entry placed after the last line needs a break put before it.
void render(const Tree& tree, std::string& out) {
  out += tree.bom;
  for (const auto& e : tree.root) e.render(out);
  for (const auto& section : tree.sections) {
    out += section.header;
    for (const auto& e : section.body) e.render(out);
  }
}

std::optional<std::string> decode_string(std::string_view raw) {
  if (raw.size() >= 6 && (raw.starts_with("\"\"\"") || raw.starts_with("'''"))) {
    // Exactly three quotes are cut from each end, so extra ones before the closing delimiter stay
    // in the string: a body of one letter closed by four quotes decodes to that letter and one
    // quote.
    const std::string_view body = drop_first_newline(raw.substr(3, raw.size() - 6));
    if (raw[0] == '\'') return std::string(body);
    return decode_basic(body, true);
  }
  // The size test keeps a single quote character from counting as both ends, and keeps the
  // subtraction below from wrapping.
  if (raw.size() < 2 || raw.front() != raw.back()) return std::nullopt;
  const std::string_view body = raw.substr(1, raw.size() - 2);
  if (raw[0] == '\'') return std::string(body);
  if (raw[0] == '"') return decode_basic(body, false);
  return std::nullopt;
}

std::optional<std::int64_t> decode_integer(std::string_view raw) {
  bool negative = false;
  int base = 10;
  std::string_view t = raw;
  // A sign and a base prefix don't mix: in "-0x1" the sign is taken first, and the 'x' then fails
  // as a decimal digit.
  if (t.starts_with("0x") || t.starts_with("0o") || t.starts_with("0b")) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  } else if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : t) {
    if (c == '_') continue;
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    // Tests before multiplying, so the step below can't overflow. With value at
    // -922337203685477580 in base 10, a next digit of 8 gives exactly the minimum and passes,
    // while 9 is refused.
    if (value < (kMin + d) / base) return std::nullopt;
    value = value * base - d;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so 9223372036854775808 is refused without a minus
  // sign and accepted with one.
  if (value == kMin) return std::nullopt;
  return -value;
}

// An empty name has no bare form and is quoted. So is "a.b", which would otherwise read back as
// two parts.
std::string encode_key_part(std::string_view name) {
  bool bare = !name.empty();
  for (char c : name) bare = bare && is_bare_key_char(c);
  return bare ? std::string(name) : encode_string(name);
}

std::string encode_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vantrel::ownership::toml_syntax
