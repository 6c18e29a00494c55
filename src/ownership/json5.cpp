/*
 * Parses JSON5 text into a Boost.JSON value by recursive descent. A single reader moves one byte
 * cursor forward over the text; each parsing method starts with the cursor on its first character
 * and leaves it just after its last. Errors are thrown from any depth as a byte offset with a
 * message, and the entry point turns them into a line, a column and an Error. Strings and keys
 * come out as UTF-8 with escapes resolved, and numbers as 64-bit integers where they fit,
 * otherwise as doubles. Values JSON cannot hold, such as NaN and infinities, become null.
 */
#include "ownership/json5.hpp"

#include <locale.h>

#include <boost/json/object.hpp>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/utf8.hpp"
#include "ownership/json5_unicode.hpp"

namespace vantrel::ownership {

namespace bj = boost::json;

namespace {

// Thrown inside the reader only; parse_json5 turns it into an Error.
struct Failure {
  // Byte offset into the text; line and column are worked out only once parsing has failed.
  std::size_t offset;
  std::string what;
};

using utf8::decode;
using utf8::kInvalid;

// Includes the line terminators, so a line break separates tokens just as a blank does. The range
// in the default case covers the typographic spaces U+2000 to U+200A.
bool is_space(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0xA0:
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_line_terminator(char32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029;
}

bool is_id_start(char32_t cp) {
  return cp == '$' || cp == '_' || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
         json5_unicode::is_letter(cp);
}

// Digits and the two zero-width joiners (U+200C, U+200D) may continue a key but not start one.
bool is_id_part(char32_t cp) {
  return is_id_start(cp) || (cp >= '0' && cp <= '9') || cp == 0x200C || cp == 0x200D ||
         json5_unicode::is_continuer(cp);
}

// Returns -1 for a character that is not a hexadecimal digit, which callers use as their stop or
// error test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal text in the "C" locale whatever the process's locale is.
double parse_decimal(const std::string& text) {
  // Created on the first call and kept for the life of the process. Plain strtod would follow the
  // process locale, and under one with a decimal comma "1.5" would be read as 1.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

class Reader {
 public:
  Reader(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  bj::value document() {
    // Space is skipped on both sides of the value, so anything left afterwards is a second value
    // or stray text and is refused.
    skip_space();
    bj::value v = value(0);
    skip_space();
    if (at_ < s_.size()) fail_here("unexpected text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail_at(std::size_t offset, std::string what) {
    throw Failure{offset, std::move(what)};
  }
  [[noreturn]] void fail_here(std::string what) { fail_at(at_, std::move(what)); }

  bool more() const { return at_ < s_.size(); }
  // Gives '\0' past the end, so comparing with a visible character needs no bounds check. A real
  // NUL byte in the text looks the same, which more() tells apart.
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < s_.size() ? s_[at_ + ahead] : '\0';
  }

  // The code point at the cursor; fails on ill-formed UTF-8.
  char32_t current(std::size_t& length) {
    char32_t cp = decode(s_, at_, length);
    if (cp == kInvalid) fail_here("invalid UTF-8");
    return cp;
  }

  void skip_space() {
    while (more()) {
      char c = s_[at_];
      if (c == '/' && peek(1) == '/') {
        at_ += 2;
        while (more()) {
          std::size_t length = 1;
          char32_t cp = decode(s_, at_, length);  // comments may hold any bytes
          // The terminator is not consumed here; the next round of the outer loop skips it as
          // white space. A comment may also end with the text.
          if (is_line_terminator(cp)) break;
          at_ += length;
        }
      } else if (c == '/' && peek(1) == '*') {
        std::size_t end = s_.find("*/", at_ + 2);
        if (end == std::string_view::npos) fail_here("unterminated comment");
        at_ = end + 2;
      } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++at_;
      } else {
        std::size_t length = 1;
        char32_t cp = decode(s_, at_, length);
        // Returning without an error leaves the judgement to the caller, which knows what it
        // expected at this place.
        if (!is_space(cp)) return;
        at_ += length;
      }
    }
  }

  // Does not look at what follows the word. In "nullx" the word is accepted and the caller then
  // fails on "x", where it expects a separator or the end.
  void expect_word(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) fail_here("unexpected character");
    at_ += word.size();
  }

  // `depth` is the number of containers around this value. Scalars ignore it and containers
  // receive one more, so a limit of 2 admits [[1]] and refuses [[[1]]].
  bj::value value(std::size_t depth) {
    if (!more()) fail_here("unexpected end of input");
    char c = s_[at_];
    switch (c) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
      case '\'':
        return bj::value(string());
      case 'n':
        expect_word("null");
        return nullptr;
      case 't':
        expect_word("true");
        return true;
      case 'f':
        expect_word("false");
        return false;
      default:
        if (is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'I' || c == 'N')
          return number();
        fail_here("unexpected character");
    }
  }

  // Bounds the recursion, and with it the stack used on deeply nested input. Called before the
  // bracket is consumed, so the error points at that bracket.
  void enter(std::size_t depth) {
    if (depth > max_depth_)
      fail_here("nesting deeper than " + std::to_string(max_depth_) + " levels");
  }

  bj::value object(std::size_t depth) {
    enter(depth);
    ++at_;  // '{'
    bj::object out;
    skip_space();
    if (peek() == '}' && more()) {
      ++at_;
      return out;
    }
    for (;;) {
      std::string key;
      if (!more()) fail_here("unexpected end of input");
      if (s_[at_] == '"' || s_[at_] == '\'') {
        key = string();
      } else {
        key = identifier();
      }
      skip_space();
      if (!more() || s_[at_] != ':') fail_here("expected ':' after a key");
      ++at_;
      skip_space();
      bj::value member = value(depth);
      // A repeated key replaces the earlier value: {a: 1, a: 2} gives 2.
      out.insert_or_assign(key, std::move(member));
      skip_space();
      if (!more()) fail_here("unexpected end of input");
      if (s_[at_] == ',') {
        ++at_;
        skip_space();
        // One trailing comma is accepted. In "{,}" the comma comes where a key is due and fails in
        // identifier(), as does the second comma of "{a: 1,,}".
        if (more() && s_[at_] == '}') {
          ++at_;
          return out;
        }
        continue;
      }
      if (s_[at_] == '}') {
        ++at_;
        return out;
      }
      fail_here("expected ',' or '}'");
    }
  }

  bj::value array(std::size_t depth) {
    enter(depth);
    ++at_;  // '['
    bj::array out;
    skip_space();
    if (more() && s_[at_] == ']') {
      ++at_;
      return out;
    }
    for (;;) {
      out.push_back(value(depth));
      skip_space();
      if (!more()) fail_here("unexpected end of input");
      if (s_[at_] == ',') {
        ++at_;
        skip_space();
        // As in objects, one trailing comma is fine, while "[,]" and "[1,,2]" fail because value()
        // meets a comma; there are no holes.
        if (more() && s_[at_] == ']') {
          ++at_;
          return out;
        }
        continue;
      }
      if (s_[at_] == ']') {
        ++at_;
        return out;
      }
      fail_here("expected ',' or ']'");
    }
  }

  // Takes exactly `digits` characters and moves the cursor only after all of them have proved
  // valid, so an error points at the start of the group.
  unsigned hex(std::size_t digits) {
    unsigned v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      int d = hex_digit(peek(i));
      if (d < 0 || at_ + i >= s_.size()) fail_here("invalid hexadecimal escape");
      v = v * 16 + static_cast<unsigned>(d);
    }
    at_ += digits;
    return v;
  }

  // After "\u": one code point, pairing a high surrogate with the low one
  // that must follow.
  char32_t unicode_escape() {
    // Both callers have just passed the backslash and the "u", so this is the backslash, where a
    // surrogate error is reported.
    std::size_t start = at_ - 2;
    char32_t cp = hex(4);
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(start, "unpaired surrogate in a \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (peek() != '\\' || peek(1) != 'u') fail_at(start, "unpaired surrogate in a \\u escape");
      at_ += 2;
      char32_t low = hex(4);
      if (low < 0xDC00 || low > 0xDFFF) fail_at(start, "unpaired surrogate in a \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return cp;
  }

  // The quote that opened the string is the one that closes it; the other kind is ordinary text
  // inside.
  std::string string() {
    const char quote = s_[at_++];
    std::string out;
    for (;;) {
      if (!more()) fail_here("unterminated string");
      char c = s_[at_];
      if (c == quote) {
        ++at_;
        return out;
      }
      // Only CR and LF are refused raw. U+2028 and U+2029 are not ASCII, so they reach the branch
      // below and are kept.
      if (c == '\n' || c == '\r') fail_here("line break in a string (escape it as \\n)");
      if (static_cast<unsigned char>(c) < 0x80 && c != '\\') {
        // A run of plain ASCII is copied as it stands.
        std::size_t end = at_ + 1;
        while (end < s_.size()) {
          auto b = static_cast<unsigned char>(s_[end]);
          if (b >= 0x80 || b == '\\' || b == static_cast<unsigned char>(quote) || b == '\n' ||
              b == '\r')
            break;
          ++end;
        }
        out.append(s_.substr(at_, end - at_));
        at_ = end;
        continue;
      }
      if (c != '\\') {
        std::size_t length = 1;
        // Called for its check: ill-formed UTF-8 fails here, so only valid sequences are copied
        // into the result.
        current(length);
        out.append(s_.substr(at_, length));
        at_ += length;
        continue;
      }
      ++at_;
      if (!more()) fail_here("unterminated string");
      c = s_[at_];
      switch (c) {
        case 'b':
          out += '\b';
          ++at_;
          break;
        case 'f':
          out += '\f';
          ++at_;
          break;
        case 'n':
          out += '\n';
          ++at_;
          break;
        case 'r':
          out += '\r';
          ++at_;
          break;
        case 't':
          out += '\t';
          ++at_;
          break;
        case 'v':
          out += '\v';
          ++at_;
          break;
        case '0':
          // "\0" means NUL only when no digit follows, so that "\01" is not taken for an octal
          // escape.
          if (is_digit(peek(1))) fail_here("invalid escape: digits after \\0");
          out += '\0';
          ++at_;
          break;
        case 'x':
          ++at_;
          // The two digits are a code point, not a raw byte: \xE9 is appended as the two UTF-8
          // bytes C3 A9.
          utf8::append(out, hex(2));
          break;
        case 'u':
          ++at_;
          utf8::append(out, unicode_escape());
          break;
        case '\r':  // a line continuation adds nothing
          ++at_;
          // CR LF after the backslash is a single line break, so both bytes are dropped.
          if (peek() == '\n' && more()) ++at_;
          break;
        case '\n':
          ++at_;
          break;
        default: {
          if (is_digit(c)) fail_here("invalid escape: \\ before a digit");
          std::size_t length = 1;
          char32_t cp = current(length);
          // An escaped U+2028 or U+2029 is a line continuation too and adds nothing. Other
          // characters stand for themselves: "\q" gives "q", and an escaped quote gives the quote.
          if (cp != 0x2028 && cp != 0x2029) out.append(s_.substr(at_, length));
          at_ += length;
        }
      }
    }
  }

  // One identifier character, escaped or not, that `allowed` accepts.
  template <typename Allowed>
  bool identifier_char(std::string& out, Allowed allowed) {
    if (!more()) return false;
    if (s_[at_] == '\\') {
      std::size_t start = at_;
      if (peek(1) != 'u') fail_here("invalid escape in a key");
      at_ += 2;
      char32_t cp = unicode_escape();
      // A disallowed character written as an escape is an error, whereas the same character
      // written raw merely ends the key, as the ':' in {a:1} does.
      if (!allowed(cp)) fail_at(start, "escaped character not allowed in a key");
      utf8::append(out, cp);
      return true;
    }
    std::size_t length = 1;
    char32_t cp = current(length);
    if (!allowed(cp)) return false;
    out.append(s_.substr(at_, length));
    at_ += length;
    return true;
  }

  std::string identifier() {
    std::string out;
    // A key needs at least one character. After the first, the looser rule applies, so "a1" is a
    // key and "1a" is not.
    if (!identifier_char(out, is_id_start)) fail_here("expected a key");
    while (identifier_char(out, is_id_part)) {
    }
    return out;
  }

  bj::value number() {
    const std::size_t start = at_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++at_;
    }
    if (peek() == 'I') {
      expect_word("Infinity");
      // Also reached for "-Infinity" and "+NaN", since the sign has been consumed by now; the sign
      // has no effect on null.
      return nullptr;
    }
    if (peek() == 'N') {
      expect_word("NaN");
      return nullptr;
    }
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      at_ += 2;
      return hex_number(negative);
    }
    std::string digits;  // the literal rewritten for strtod: sign, digits, ".", digits, exponent
    if (negative) digits += '-';
    bool integral = true;
    // Counted apart from the fraction digits so that ".5" and "5." pass while a lone "." fails.
    std::size_t int_digits = 0;
    while (is_digit(peek()) && more()) {
      digits += s_[at_++];
      ++int_digits;
    }
    // "0" and "0.5" are fine, "01" and "-01" are not. With a minus sign the first digit sits at
    // index 1 of the rewritten text.
    if (int_digits > 1 && digits[negative ? 1 : 0] == '0')
      fail_at(start, "leading zeros in a number");
    std::size_t fraction_digits = 0;
    if (peek() == '.' && more()) {
      integral = false;
      ++at_;
      // Supplies the zero a bare fraction lacks: "-.5" becomes "-0.5". A leading "+" was left out
      // of `digits` earlier.
      digits += int_digits ? "." : "0.";
      while (is_digit(peek()) && more()) {
        digits += s_[at_++];
        ++fraction_digits;
      }
    }
    if (int_digits == 0 && fraction_digits == 0) fail_at(start, "invalid number");
    if ((peek() == 'e' || peek() == 'E') && more()) {
      integral = false;
      ++at_;
      digits += 'e';
      if (peek() == '+' || peek() == '-') digits += s_[at_++];
      std::size_t exponent_digits = 0;
      while (is_digit(peek()) && more()) {
        digits += s_[at_++];
        ++exponent_digits;
      }
      if (exponent_digits == 0) fail_at(start, "invalid number: exponent without digits");
    }
    if (integral) {
      std::string_view magnitude(digits);
      if (negative) magnitude.remove_prefix(1);
      std::uint64_t m = 0;
      auto [end, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), m);
      // from_chars reports an error when the digits exceed 64 bits, and the number then falls
      // through to the double: 18446744073709551616 is read as 2^64, while one less stays an
      // integer.
      if (ec == std::errc()) return integer(negative, m);
    }
    double d = parse_decimal(digits);
    if (!std::isfinite(d)) return nullptr;  // beyond double range reads as +-Infinity
    return d;
  }

  bj::value hex_number(bool negative) {
    std::uint64_t m = 0;
    double approx = 0;  // used once the value no longer fits 64 bits
    bool overflow = false;
    std::size_t count = 0;
    while (more() && hex_digit(s_[at_]) >= 0) {
      auto d = static_cast<unsigned>(hex_digit(s_[at_++]));
      // Tested before multiplying: above 0x0FFFFFFFFFFFFFFF another factor of 16 would not fit.
      // Sixteen F digits still pass; a seventeenth digit switches to `approx`, which starts from
      // the value so far and loses low bits.
      if (!overflow && m > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
        overflow = true;
        approx = static_cast<double>(m);
      }
      if (overflow) {
        approx = approx * 16 + d;
      } else {
        m = m * 16 + d;
      }
      ++count;
    }
    if (count == 0) fail_here("invalid hexadecimal number");
    if (overflow) {
      if (!std::isfinite(approx)) return nullptr;
      return negative ? -approx : approx;
    }
    return integer(negative, m);
  }

  // Picks the narrowest fitting kind: int64 first, then uint64 for positive values above its
  // maximum, and double for negative values below its minimum.
  static bj::value integer(bool negative, std::uint64_t magnitude) {
    constexpr std::uint64_t kMaxI64 =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
      if (magnitude <= kMaxI64) return static_cast<std::int64_t>(magnitude);
      return magnitude;
    }
    if (magnitude <= kMaxI64) return -static_cast<std::int64_t>(magnitude);
    // The magnitude 9223372036854775808 does not fit a signed integer, so its negative, which
    // does, cannot be had by negation and is returned directly.
    if (magnitude == kMaxI64 + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<double>(magnitude);
  }

  std::string_view s_;
  std::size_t at_ = 0;
  // Deepest container level allowed; 0 permits only a scalar at the top.
  std::size_t max_depth_;
};

// Line and column (both from 1, the column in characters) of a byte offset.
std::pair<std::size_t, std::size_t> position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size();) {
    std::size_t length = 1;
    char32_t cp = decode(text, i, length);
    if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      i += 2;
      ++line, column = 1;
      continue;
    }
    if (is_line_terminator(cp)) {
      ++line, column = 1;
    } else {
      // Counts code points and not bytes, so an "é" before the error moves the column by one
      // although it takes two bytes.
      ++column;
    }
    i += length;
  }
  return {line, column};
}

}  // namespace

Result<bj::value> parse_json5(std::string_view text, std::size_t max_depth) {
  try {
    // The reader lives for this one call. Only Failure is caught here; other exceptions, such as a
    // failed allocation, pass through to the caller.
    return Reader(text, max_depth).document();
  } catch (const Failure& failure) {
    auto [line, column] = position(text, failure.offset);
    return failf("invalid JSON5 at line {}, column {}: {}", line, column, failure.what);
  }
}

}  // namespace vantrel::ownership
