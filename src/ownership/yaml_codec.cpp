#include "ownership/yaml_codec.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "common/utf8.hpp"

namespace vantrel::ownership {

namespace bj = boost::json;

namespace {

// ---------------------------------------------------------------- reading

// Raised by the event handler; crosses yaml-cpp's parser, which is
// exception-safe, and is caught in parse_yaml.
struct Failure {
  YAML::Mark mark;
  std::string what;
};

double parse_c_double(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool is_dec(char c) {
  return c >= '0' && c <= '9';
}
bool is_oct(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bj::value integer(bool negative, std::uint64_t magnitude) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude <= kMax) return static_cast<std::int64_t>(magnitude);
    return magnitude;
  }
  if (magnitude <= kMax) return -static_cast<std::int64_t>(magnitude);
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<double>(magnitude);
}

// Digits in `base` as an integer; a decimal too large for 64 bits becomes a
// double, as a JSON reader would read it.
std::optional<bj::value> parse_integer(bool negative, std::string_view digits, int base) {
  std::uint64_t m = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m, base);
  if (ec == std::errc()) return integer(negative, m);
  if (base != 10) return std::nullopt;
  double d = parse_c_double(fmt::format("{}{}", negative ? "-" : "", digits));
  return bj::value(d);
}

// Float by the core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0, fraction_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++fraction_digits;
    if (int_digits == 0 && fraction_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

// The YAML 1.2 core schema's reading of a plain scalar.
bj::value resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v(s);
  bool negative = false;
  std::string_view unsigned_part = v;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    unsigned_part.remove_prefix(1);
  }
  if (all_of(unsigned_part, is_dec)) return *parse_integer(negative, unsigned_part, 10);
  if (v.size() > 2 && v.starts_with("0o") && all_of(v.substr(2), is_oct)) {
    if (auto i = parse_integer(false, v.substr(2), 8)) return *i;
  }
  if (v.size() > 2 && v.starts_with("0x") && all_of(v.substr(2), is_hex)) {
    if (auto i = parse_integer(false, v.substr(2), 16)) return *i;
  }
  if (is_core_float(v)) {
    double d = parse_c_double(s);
    if (!std::isfinite(d)) return nullptr;
    return d;
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return nullptr;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return nullptr;
  return bj::string(s);
}

// yaml-cpp turns the escapes \N and \_ into the single bytes 0x85 and 0xA0
// instead of the UTF-8 of U+0085 and U+00A0. In a scalar read from UTF-8
// text every other sequence is whole, so such a byte standing alone can only
// come from those escapes.
std::string repair_escapes(const std::string& text) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80 && utf8::decode(text, i, length) == utf8::kInvalid &&
        (byte == 0x85 || byte == 0xA0)) {
      if (!changed) out.assign(text, 0, i);
      changed = true;
      utf8::append(out, byte);
    } else if (changed) {
      out.append(text, i, length);
    }
    i += length;
  }
  return changed ? out : text;
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// A scalar as a value: quoted and block scalars (tag "!") and !!str are
// strings; plain ones and the other core tags resolve by the core schema;
// any other tag leaves the text a string.
bj::value resolve(const std::string& tag, const std::string& text) {
  if (tag == "?") return resolve_plain(text);
  if (tag.starts_with(kCoreTag)) {
    std::string_view kind = std::string_view(tag).substr(kCoreTag.size());
    if (kind == "null" || kind == "bool" || kind == "int" || kind == "float")
      return resolve_plain(text);
  }
  return bj::string(text);
}

// A finished node: its value, its text when it was a scalar (mapping keys
// are taken as text), its size in the expansion budget and its height.
struct Node {
  bj::value value;
  std::optional<std::string> text;
  std::size_t cost = 1;
  std::size_t height = 0;
  // A scalar's style: plain, or quoted (or a block scalar); none for a
  // scalar with a tag of its own, and for containers.
  std::optional<bool> plain = std::nullopt;
};

// Where a node sits in its document: for each level, "k" and a mapping key,
// or "i" and a sequence position.
using Place = std::vector<std::string>;

// How a text spelled its scalars and keys, by place: what the writer keeps
// when it writes the same values at the same places again.
struct Styles {
  struct Scalar {
    bool plain = false;
    std::string text;
  };
  std::map<Place, Scalar> values;
  std::map<Place, bool> keys;  // true: a plain key
};

std::optional<bool> plain_style(const std::string& tag) {
  if (tag == "?") return true;
  if (tag == "!") return false;
  return std::nullopt;
}

class Builder : public YAML::EventHandler {
 public:
  // `styles`, when given, receives the style of every scalar and key.
  Builder(std::size_t max_depth, std::size_t alias_budget, Styles* styles = nullptr)
      : max_depth_(max_depth), budget_(alias_budget), styles_(styles) {}

  std::optional<bj::value>& root() { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    finish(mark, anchor, Node{nullptr, std::string("null")});
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& raw) override {
    std::string text = repair_escapes(raw);
    // yaml-cpp passes stray bytes through (and guesses UTF-16 or UTF-32 from
    // zero bytes); what we read must be text we can write back.
    if (!utf8::valid(text)) throw Failure{mark, "text that is not valid UTF-8"};
    Node node{resolve(tag, text), text};
    node.cost = 1 + text.size() / kBytesPerUnit;
    node.plain = plain_style(tag);
    record(node);
    finish(mark, anchor, std::move(node));
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end())
      throw Failure{mark, "alias to a node that is not complete (a node cannot contain itself)"};
    const Node& target = it->second;
    if (target.cost > budget_)
      throw Failure{mark, "aliases expand the document beyond the size allowed"};
    budget_ -= target.cost;
    if (stack_.size() + target.height > max_depth_) throw Failure{mark, depth_message()};
    record(target);
    finish(mark, 0, target);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor, bj::array());
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor, bj::object());
  }
  void OnMapEnd() override { close(); }

 private:
  // A string of this many bytes costs as much as one more value.
  static constexpr std::size_t kBytesPerUnit = 64;

  struct Frame {
    YAML::Mark mark;
    YAML::anchor_t anchor;
    bj::value container;
    std::optional<std::string> key;  // maps: the key waiting for its value
    std::size_t cost = 1;
    std::size_t height = 1;
    bool placed = false;  // its level is on place_
  };

  // The place of the next node below the innermost open container: none
  // when it is a mapping key (or the document itself).
  std::optional<std::string> next_level() const {
    if (stack_.empty()) return std::nullopt;
    const Frame& parent = stack_.back();
    if (const auto* array = parent.container.if_array()) {
      return "i" + std::to_string(array->size());
    }
    if (parent.key) return "k" + *parent.key;
    return std::nullopt;
  }

  // Notes the style of a scalar about to be finished.
  void record(const Node& node) {
    if (!styles_ || !node.text || !node.plain) return;
    Place at = place_;
    if (auto level = next_level()) {
      at.push_back(std::move(*level));
    } else if (!stack_.empty()) {
      at.push_back("k" + *node.text);
      styles_->keys[std::move(at)] = *node.plain;
      return;
    }
    styles_->values[std::move(at)] = Styles::Scalar{*node.plain, *node.text};
  }

  std::string depth_message() const {
    return "nesting deeper than " + std::to_string(max_depth_) + " levels";
  }

  void open(const YAML::Mark& mark, YAML::anchor_t anchor, bj::value container) {
    if (stack_.size() + 1 > max_depth_) throw Failure{mark, depth_message()};
    auto level = next_level();
    if (level) place_.push_back(std::move(*level));
    stack_.push_back(Frame{mark, anchor, std::move(container), std::nullopt});
    stack_.back().placed = level.has_value();
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.placed) place_.pop_back();
    finish(frame.mark, frame.anchor,
           Node{std::move(frame.container), std::nullopt, frame.cost, frame.height});
  }

  // Places a finished node in its parent (or as the document) and records
  // it under its anchor.
  void finish(const YAML::Mark& mark, YAML::anchor_t anchor, Node node) {
    if (anchor != 0) anchors_[anchor] = node;
    if (stack_.empty()) {
      root_ = std::move(node.value);
      return;
    }
    Frame& parent = stack_.back();
    parent.cost += node.cost;
    parent.height = std::max(parent.height, node.height + 1);
    if (auto* array = parent.container.if_array()) {
      array->push_back(std::move(node.value));
      return;
    }
    auto& object = parent.container.get_object();
    if (!parent.key) {
      if (!node.text) throw Failure{mark, "a mapping key must be a scalar"};
      parent.key = std::move(*node.text);
      return;
    }
    object.insert_or_assign(*parent.key, std::move(node.value));
    parent.key.reset();
  }

  std::size_t max_depth_;
  std::size_t budget_;  // what aliases may still add, in values
  Styles* styles_;
  Place place_;  // of the innermost open container
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Node> anchors_;
  std::optional<bj::value> root_;
};

// ---------------------------------------------------------------- writing

bool needs_escape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xFEFF || cp == 0x2028 ||
         cp == 0x2029 || cp == 0xFFFE || cp == 0xFFFF;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether `s` (valid UTF-8) must be quoted to read back as this string in
// YAML 1.1 and 1.2 readers alike. Errs on the side of quoting.
bool needs_quotes(std::string_view s, bool is_key) {
  if (s.empty()) return true;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  const char first = s.front();
  if (kIndicators.find(first) != std::string_view::npos) return true;
  if (first == ' ' || s.back() == ' ') return true;
  if (s.back() == ':' || s.find(": ") != std::string_view::npos ||
      s.find(" #") != std::string_view::npos) {
    return true;
  }
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 1;
    char32_t cp = utf8::decode(s, i, length);
    if (needs_escape(cp) || cp == '\t') return true;
    i += length;
  }
  // Numbers of either version (ints, floats, octal, sexagesimal, dates...).
  if (is_dec(first)) return true;
  if ((first == '+' || first == '.') && s.size() > 1 && (is_dec(s[1]) || s[1] == '.')) return true;
  static constexpr std::string_view kWords[] = {"~",    "null",  "true", "false", "yes",
                                                "no",   "on",    "off",  "y",     "n",
                                                ".inf", "+.inf", ".nan", "="};
  std::string l = lower(s);
  for (auto word : kWords) {
    if (l == word) return true;
  }
  // "<<" is YAML 1.1's merge key: left plain as a key so that a merge read
  // from the file stays a merge for the agent's reader.
  if (s == "<<") return !is_key;
  return false;
}

void write_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 1;
    char32_t cp = utf8::decode(s, i, length);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        if (cp <= 0xFF && needs_escape(cp)) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if (needs_escape(cp)) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        } else {
          out.append(s.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
}

// Longest key written as "key: value"; longer ones become "? key".
constexpr std::size_t kMaxImplicitKey = 1000;

// Whether `text`, read plain, can be written plain again on one line: a
// plain scalar that ran over several lines may hold a line break.
bool fits_one_line(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const char32_t cp = utf8::decode(text, i, length);
    if (cp == '\n' || needs_escape(cp)) return false;
    i += length;
  }
  return !text.empty();
}

struct Writer {
  std::string out;
  std::string failure;  // set on the first string that is not UTF-8
  const Styles* styles = nullptr;
  Place place;  // of the value being written

  // Writes the scalar `v` as the previous text spelled it at this place,
  // when it held the same value there; false when it did not.
  bool as_before(const bj::value& v) {
    if (!styles) return false;
    auto it = styles->values.find(place);
    if (it == styles->values.end()) return false;
    const Styles::Scalar& before = it->second;
    if (before.plain) {
      if (!fits_one_line(before.text) || resolve_plain(before.text) != v) return false;
      out += before.text;
      return true;
    }
    if (!v.is_string() || v.get_string() != before.text) return false;
    write_quoted(out, before.text);
    return true;
  }

  void key(std::string_view k) {
    if (styles) {
      place.push_back("k" + std::string(k));
      auto it = styles->keys.find(place);
      place.pop_back();
      if (it != styles->keys.end()) {
        if (!it->second) {
          write_quoted(out, k);
          return;
        }
        if (fits_one_line(k)) {
          out += k;
          return;
        }
      }
    }
    text(k, true);
  }

  void text(std::string_view s, bool is_key) {
    if (!utf8::valid(s)) {
      if (failure.empty()) failure = "cannot write YAML: a string is not valid UTF-8";
      return;
    }
    if (needs_quotes(s, is_key)) {
      write_quoted(out, s);
    } else {
      out += s;
    }
  }

  void number(double d) {
    if (std::isnan(d)) {
      out += ".nan";
    } else if (std::isinf(d)) {
      out += d > 0 ? ".inf" : "-.inf";
    } else {
      // "1e16" is a string to YAML 1.1, which needs a "." and a signed
      // exponent: write "1.0e+16".
      std::string t;
      json::write_double(t, d);
      std::size_t e = t.find('e');
      std::string mantissa = t.substr(0, e);
      if (mantissa.find('.') == std::string::npos) mantissa += ".0";
      out += mantissa;
      if (e != std::string::npos) {
        out += 'e';
        if (t[e + 1] != '-') out += '+';
        out += t.substr(e + 1);
      }
    }
  }

  void scalar(const bj::value& v) {
    if (as_before(v)) return;
    switch (v.kind()) {
      case bj::kind::null:
        out += "null";
        break;
      case bj::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        break;
      case bj::kind::int64:
        out += std::to_string(v.get_int64());
        break;
      case bj::kind::uint64:
        out += std::to_string(v.get_uint64());
        break;
      case bj::kind::double_:
        number(v.get_double());
        break;
      case bj::kind::string:
        text(v.get_string(), false);
        break;
      case bj::kind::array:
        out += "[]";
        break;
      case bj::kind::object:
        out += "{}";
        break;
    }
  }

  static bool is_block(const bj::value& v) {
    return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
  }

  // A non-empty container at `indent`; its first line continues the current
  // line when `inline_first` (after "- ").
  void block(const bj::value& v, std::size_t indent, bool inline_first) {
    bool first = true;
    auto pad = [&] {
      if (!(first && inline_first)) out.append(indent, ' ');
      first = false;
    };
    if (const auto* array = v.if_array()) {
      std::size_t index = 0;
      for (const auto& item : *array) {
        place.push_back("i" + std::to_string(index++));
        pad();
        out += '-';
        if (is_block(item)) {
          out += ' ';
          block(item, indent + 2, true);
        } else {
          out += ' ';
          scalar(item);
          out += '\n';
        }
        place.pop_back();
      }
      return;
    }
    std::vector<const bj::key_value_pair*> members;
    for (const auto& kv : v.get_object()) members.push_back(&kv);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    for (const auto* kv : members) {
      pad();
      const std::size_t key_start = out.size();
      key(kv->key());
      place.push_back("k" + std::string(kv->key()));
      if (out.size() - key_start > kMaxImplicitKey) {
        // Readers refuse implicit keys over 1024 characters: spell it out.
        out.insert(key_start, "? ");
        out += '\n';
        out.append(indent, ' ');
      }
      out += ':';
      if (is_block(kv->value())) {
        out += '\n';
        block(kv->value(), indent + 2, false);
      } else {
        out += ' ';
        scalar(kv->value());
        out += '\n';
      }
      place.pop_back();
    }
  }
};

// Reads one document; `styles`, when given, receives how it spelled its
// scalars and keys.
Result<bj::value> read(std::string_view text, std::size_t max_depth, Styles* styles) {
  // Aliases may add this many values beyond what the text spells out.
  const std::size_t alias_budget = 200'000 + 2 * text.size();
  try {
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    Builder builder(max_depth, alias_budget, styles);
    if (!parser.HandleNextDocument(builder)) return nullptr;
    bj::value root = builder.root() ? std::move(*builder.root()) : bj::value(nullptr);
    Builder rest(max_depth, alias_budget);
    if (parser.HandleNextDocument(rest))
      return fail("invalid YAML: the file holds more than one document");
    return root;
  } catch (const Failure& failure) {
    return failf("invalid YAML at line {}, column {}: {}", failure.mark.line + 1,
                 failure.mark.column + 1, failure.what);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return failf("invalid YAML: {}", e.msg);
    return failf("invalid YAML at line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1,
                 e.msg);
  } catch (const std::exception& e) {
    return failf("invalid YAML: {}", e.what());
  }
}

}  // namespace

Result<bj::value> parse_yaml(std::string_view text, std::size_t max_depth) {
  return read(text, max_depth, nullptr);
}

Result<std::string> write_yaml(const bj::value& value, std::string_view previous) {
  Writer w;
  Styles styles;
  if (!utf8::trim(previous).empty() && read(previous, json::kMaxDepth, &styles)) {
    w.styles = &styles;
  }
  if (Writer::is_block(value)) {
    w.block(value, 0, false);
  } else {
    w.scalar(value);
    w.out += '\n';
  }
  if (!w.failure.empty()) return fail(w.failure);
  return std::move(w.out);
}

}  // namespace vantrel::ownership
