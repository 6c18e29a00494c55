/*
 * Parses JSON text into a `Node` tree by recursive descent, and builds the same kind of tree from
 * a generic value. One cursor, `p_`, moves forward through the text: `value` picks a reader by the
 * first character, and `array` and `object` call `value` again for what they hold. The first
 * failure is stored in `error_`, and false then passes up through the callers to `document`, which
 * returns it. A second cursor trails behind and catches up whenever a value ends, to give each
 * node its position.
 */
#include "common/strict_json.hpp"

#include <charconv>
#include <cmath>

#include "common/utf8.hpp"

namespace vantrel::json {

namespace {

// Serves one parse, as the cursor and the counters are never reset. The text is only viewed and
// must outlive the parser; the nodes own copies of their strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  Result<Node> document() {
    skip_ws();
    Node root;
    if (!value(root, 0)) return error_;
    skip_ws();
    if (p_ < t_.size()) return fail_at("trailing characters", p_ + 1);
    return root;
  }

 private:
  std::unexpected<Error> fail_at(std::string_view what, std::size_t offset) {
    auto [line, col] = position(offset);
    return failf("{} at line {} column {}", what, line, col);
  }

  // 1-based line and column of the character at `offset` - 1 (the last one
  // consumed), like the usual JSON readers report.
  std::pair<std::uint32_t, std::uint32_t> position(std::size_t offset) const {
    std::uint32_t line = 1, col = 0;
    for (std::size_t k = 0; k < offset && k < t_.size(); ++k) {
      if (t_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return {line, col};
  }

  // Returns false so that a reader can fail in one statement. Callers pass `p_ + 1` when the bad
  // character is still unread and `p_` when it has been consumed.
  bool error(std::string_view what, std::size_t offset) {
    error_ = fail_at(what, offset);
    return false;
  }

  void skip_ws() {
    while (p_ < t_.size() &&
           (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) {
      ++p_;
    }
  }

  // Must be called once `p_` is past the value. A container is marked after its children, so its
  // position is that of its closing bracket.
  void mark_end(Node& n) {
    // Positions are computed incrementally to keep parsing linear.
    advance_position();
    n.line = line_;
    n.column = col_;
  }

  // Each byte is counted once, keys and whitespace included, because `scanned_` keeps its place
  // between calls. A newline resets the column to 0, so the next character is column 1.
  void advance_position() {
    for (; scanned_ < p_; ++scanned_) {
      if (t_[scanned_] == '\n') {
        ++line_;
        col_ = 0;
      } else {
        ++col_;
      }
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) {
      // Report at the first character that does not match.
      std::size_t k = 0;
      while (p_ + k < t_.size() && k < word.size() && t_[p_ + k] == word[k]) ++k;
      // Text that stops inside the word, such as `tru`, counts as an end of input, while `trux`
      // fails at column 4.
      if (p_ + k >= t_.size()) return error("EOF while parsing a value", t_.size());
      return error("expected ident", p_ + k + 1);
    }
    p_ += word.size();
    return true;
  }

  // `depth` is the number of containers already open around this value, 0 for the root.
  bool value(Node& n, std::size_t depth) {
    if (p_ >= t_.size()) return error("EOF while parsing a value", t_.size());
    char c = t_[p_];
    switch (c) {
      case 'n':
        if (!literal("null")) return false;
        n.kind = Node::Kind::Null;
        break;
      case 't':
        if (!literal("true")) return false;
        n.kind = Node::Kind::Bool;
        n.b = true;
        break;
      case 'f':
        if (!literal("false")) return false;
        n.kind = Node::Kind::Bool;
        n.b = false;
        break;
      case '"':
        n.kind = Node::Kind::String;
        if (!string(n.s)) return false;
        break;
      case '[':
        // Checked before recursing, which bounds the call stack: `kMaxDepth` nested containers
        // pass and one more fails, while scalars inside the deepest one are still read.
        if (depth >= kMaxDepth) return error("recursion limit exceeded", p_ + 1);
        if (!array(n, depth + 1)) return false;
        break;
      case '{':
        if (depth >= kMaxDepth) return error("recursion limit exceeded", p_ + 1);
        if (!object(n, depth + 1)) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!number(n)) return false;
        } else {
          return error("expected value", p_ + 1);
        }
    }
    mark_end(n);
    return true;
  }

  // Walks the JSON grammar first and converts the covered span afterwards, since `std::from_chars`
  // alone would accept forms that JSON forbids, such as `01` or `1.`.
  bool number(Node& n) {
    std::size_t start = p_;
    bool negative = false;
    if (t_[p_] == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= t_.size()) return error("EOF while parsing a value", t_.size());
    if (t_[p_] == '0') {
      ++p_;
      if (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') return error("invalid number", p_ + 1);
    } else if (t_[p_] >= '1' && t_[p_] <= '9') {
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    } else {
      return error("invalid number", p_ + 1);
    }
    bool is_float = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      is_float = true;
      ++p_;
      if (p_ >= t_.size()) return error("EOF while parsing a value", t_.size());
      if (!(t_[p_] >= '0' && t_[p_] <= '9')) return error("invalid number", p_ + 1);
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      // An exponent is enough to make a float: `1e3` becomes Float 1000, which the integer readers
      // refuse.
      is_float = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size()) return error("EOF while parsing a value", t_.size());
      if (!(t_[p_] >= '0' && t_[p_] <= '9')) return error("invalid number", p_ + 1);
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    const char* first = t_.data() + start;
    const char* last = t_.data() + p_;
    if (!is_float) {
      // Each sign has its own type so that both full ranges fit, down to -9223372036854775808 and
      // up to 18446744073709551615. One step beyond either falls through to the double below.
      if (negative) {
        std::int64_t v = 0;
        auto res = std::from_chars(first, last, v);
        if (res.ec == std::errc() && res.ptr == last) {
          if (v == 0) {
            n.kind = Node::Kind::UInt;  // -0 is the integer 0
            n.u = 0;
          } else {
            n.kind = Node::Kind::Int;
            n.i = v;
          }
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto res = std::from_chars(first, last, v);
        if (res.ec == std::errc() && res.ptr == last) {
          n.kind = Node::Kind::UInt;
          n.u = v;
          return true;
        }
      }
      // Out of the integer ranges: read as a float, as JSON readers do.
    }
    double d = 0;
    auto res = std::from_chars(first, last, d);
    // `std::from_chars` gives the same code for overflow and underflow, so `strtod` tells them
    // apart: `1e-999` gives 0 and `1e999` infinity. The copy supplies the terminating null that
    // `strtod` needs.
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine; overflow has no finite value.
      if (std::strtod(std::string(first, last).c_str(), nullptr) == 0.0) {
        d = negative ? -0.0 : 0.0;
      } else {
        return error("number out of range", p_);
      }
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
      return error("number out of range", p_);
    }
    n.kind = Node::Kind::Float;
    n.f = d;
    return true;
  }

  // Expects `p_` just after the `u` and takes digits from the most significant down: `00e9` gives
  // 0xE9.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= t_.size()) return error("EOF while parsing a string", t_.size());
      char c = t_[p_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return error("invalid escape", p_);
    }
    return true;
  }

  // Length of the valid UTF-8 sequence at `p`, or 0.
  std::size_t utf8_length(std::size_t p) const {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(t_[k]); };
    unsigned char c = byte(p);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return 0;
    if (p + len > t_.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(p + k) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (byte(p + k) & 0x3F);
    }
    // Smallest code point for each length, indexed by `len`, to refuse overlong forms: the bytes
    // C0 AF decode to 0x2F, below the 0x80 that two bytes require.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
  }

  // Expects `p_` at the opening quote and leaves it after the closing one. Plain stretches are
  // copied whole from `run`; only escapes are decoded one by one.
  bool string(std::string& out) {
    ++p_;  // opening quote
    while (true) {
      std::size_t run = p_;
      while (p_ < t_.size()) {
        // Unsigned, since with a signed char the bytes from 0x80 up would be negative and pass for
        // control characters.
        unsigned char c = static_cast<unsigned char>(t_[p_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
          continue;
        }
        std::size_t len = utf8_length(p_);
        if (len == 0) {
          out.append(t_.data() + run, p_ - run);
          return error("invalid unicode code point", p_ + 1);
        }
        p_ += len;
      }
      out.append(t_.data() + run, p_ - run);
      if (p_ >= t_.size()) return error("EOF while parsing a string", t_.size());
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') {
        return error("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
      }
      ++p_;
      if (p_ >= t_.size()) return error("EOF while parsing a string", t_.size());
      char e = t_[p_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate cannot come first, and a high one needs a second escape in the low
          // range, because the pair encodes a single code point.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return error("lone leading surrogate in hex escape", p_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (t_.substr(p_, 2) != "\\u") return error("unexpected end of hex escape", p_);
            p_ += 2;
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF)
              return error("lone leading surrogate in hex escape", p_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return error("invalid escape", p_);
      }
    }
  }

  bool array(Node& n, std::size_t depth) {
    n.kind = Node::Kind::Array;
    ++p_;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      n.items.emplace_back();
      // The recursion grows only the new element's own vectors, so the reference from `back()`
      // stays valid throughout.
      if (!value(n.items.back(), depth)) return false;
      skip_ws();
      if (p_ >= t_.size()) return error("EOF while parsing a list", t_.size());
      if (t_[p_] == ',') {
        ++p_;
        skip_ws();
        // Caught here because `value` would report the bracket as "expected value" instead.
        if (p_ < t_.size() && t_[p_] == ']') return error("trailing comma", p_ + 1);
        continue;
      }
      if (t_[p_] == ']') {
        ++p_;
        return true;
      }
      return error("expected `,` or `]`", p_ + 1);
    }
  }

  bool object(Node& n, std::size_t depth) {
    n.kind = Node::Kind::Object;
    ++p_;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      if (p_ >= t_.size()) return error("EOF while parsing an object", t_.size());
      if (t_[p_] != '"') return error("key must be a string", p_ + 1);
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (p_ >= t_.size()) return error("EOF while parsing an object", t_.size());
      if (t_[p_] != ':') return error("expected `:`", p_ + 1);
      ++p_;
      skip_ws();
      // Earlier keys are not searched: a repeat becomes a further member, which lets
      // `FieldSet::read` refuse it and the map reader keep the later value.
      n.members.emplace_back(std::move(key), Node{});
      if (!value(n.members.back().second, depth)) return false;
      skip_ws();
      if (p_ >= t_.size()) return error("EOF while parsing an object", t_.size());
      if (t_[p_] == ',') {
        ++p_;
        skip_ws();
        if (p_ < t_.size() && t_[p_] == '}') return error("trailing comma", p_ + 1);
        continue;
      }
      if (t_[p_] == '}') {
        ++p_;
        return true;
      }
      return error("expected `,` or `}`", p_ + 1);
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
  // Bytes before `scanned_` are already counted in `line_` and `col_`.
  std::size_t scanned_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 0;
  std::unexpected<Error> error_{Error("")};
};

}  // namespace

Node::Node() = default;

Result<Node> parse_node(std::string_view text) {
  return Parser(text).document();
}

// Copies the value recursively. Line and column stay 0, so `with_position` adds no position to
// messages about these nodes.
Node to_node(const bj::value& value) {
  Node n;
  switch (value.kind()) {
    case bj::kind::null:
      break;
    case bj::kind::bool_:
      n.kind = Node::Kind::Bool;
      n.b = value.get_bool();
      break;
    case bj::kind::int64:
      // A generic value may hold 5 as a signed integer. It becomes UInt, as it would from text,
      // because `read_unsigned` refuses the Int kind.
      if (value.get_int64() >= 0) {
        n.kind = Node::Kind::UInt;
        n.u = static_cast<std::uint64_t>(value.get_int64());
      } else {
        n.kind = Node::Kind::Int;
        n.i = value.get_int64();
      }
      break;
    case bj::kind::uint64:
      n.kind = Node::Kind::UInt;
      n.u = value.get_uint64();
      break;
    case bj::kind::double_:
      n.kind = Node::Kind::Float;
      n.f = value.get_double();
      break;
    case bj::kind::string:
      n.kind = Node::Kind::String;
      n.s.assign(value.get_string().data(), value.get_string().size());
      break;
    case bj::kind::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) n.items.push_back(to_node(item));
      break;
    case bj::kind::object:
      n.kind = Node::Kind::Object;
      n.members.reserve(value.get_object().size());
      for (const auto& kv : value.get_object()) {
        n.members.emplace_back(std::string(kv.key().data(), kv.key().size()), to_node(kv.value()));
      }
      break;
  }
  return n;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return node.b ? "boolean `true`" : "boolean `false`";
    case Node::Kind::UInt:
      return fmt::format("integer `{}`", node.u);
    case Node::Kind::Int:
      return fmt::format("integer `{}`", node.i);
    case Node::Kind::Float: {
      std::string s;
      write_double(s, node.f);
      // NaN is tested first: it compares false with 0 and would otherwise be named "-inf".
      if (!std::isfinite(node.f)) s = std::isnan(node.f) ? "NaN" : (node.f > 0 ? "inf" : "-inf");
      return fmt::format("floating point `{}`", s);
    }
    case Node::Kind::String: {
      std::string s = "string ";
      write_string(s, node.s);
      return s;
    }
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace vantrel::json
