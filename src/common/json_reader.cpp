#include "common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.hpp"

namespace vantrel::json::detail {

namespace {

// The reader recurses once per level of nesting; deeper documents go to
// Boost's parser (which reports them when they pass the caller's limit).
constexpr std::size_t kMaxRecursion = 512;

// Unescaped string text, per thread. Holds as much as the rest of the
// document after an escaped string's opening quote, so that plain runs can
// be copied a whole block at a time without a bound check per run; kept
// between documents unless it grew past `kKeep`.
class Scratch {
 public:
  char* reserve(std::size_t size) {
    if (size > capacity_) {
      data_.reset();
      data_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }
  void trim() {
    if (capacity_ > kKeep) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  static constexpr std::size_t kKeep = std::size_t{1} << 20;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// A byte that ends a plain run inside a string: '"', '\\', a control
// character, or the start of a UTF-8 sequence to validate.
bool is_special(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

#if defined(__SSE2__)
// Two 16-byte vectors at a time: with an escape every 20 bytes or so, as in
// source files, most escapes are found in the first block looked at.
constexpr std::ptrdiff_t kBlock = 32;

unsigned specials16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // A signed comparison: bytes from 0x80 are negative, so this finds both
  // control characters and UTF-8.
  const __m128i control_or_utf8 = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control_or_utf8)));
}

// Bit i set when byte i of the 32 at `p` is special.
std::uint32_t special_mask(const char* p) {
  return specials16(p) | specials16(p + 16) << 16;
}

// The index of the first special byte of the 32 at `p`; 32 when none.
int first_special(const char* p) {
  const std::uint32_t mask = special_mask(p);
  return mask ? std::countr_zero(mask) : 32;
}

void copy_block(char* out, const char* p) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
}
#else
constexpr std::ptrdiff_t kBlock = 8;

// The index of the first special byte of the 8 at `p`; 8 when none. As in
// the writer's scan, a borrow may flag bytes after a flagged one, never
// before it, so the lowest flag is exact.
int first_special(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t flags =
      below_space | (w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
  return flags ? std::countr_zero(flags) / 8 : 8;
}

void copy_block(char* out, const char* p) {
  std::memcpy(out, p, 8);
}
#endif

// What a one-character escape stands for, by the character after the
// backslash; 0 for "\\u" (read apart) and for what is no escape.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// The length of the well-formed UTF-8 sequence at `p` (whose first byte is
// from 0x80), or 0: a stray continuation byte, an overlong form, a surrogate,
// a code point past U+10FFFF or a sequence cut short by `end`.
int utf8_length(const char* p, const char* end) {
  std::size_t length = 0;
  if (utf8::decode(std::string_view(p, static_cast<std::size_t>(end - p)), 0, length) ==
      utf8::kInvalid)
    return 0;
  return static_cast<int>(length);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// The four hex digits at `p` as a number; -1 when one is not a hex digit.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(p[i]);
    if (digit < 0) return -1;
    value = value << 4 | digit;
  }
  return value;
}

// Receives the one number Boost's parser reads at the start of a text.
struct NumberHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  enum class Kind { none, int64, uint64, double_ };
  Kind kind = Kind::none;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::size_t length = 0;  // of the number's text

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return false; }
  bool on_object_end(std::size_t, bj::error_code&) { return false; }
  bool on_array_begin(bj::error_code&) { return false; }
  bool on_array_end(std::size_t, bj::error_code&) { return false; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return false; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return false; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return false; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return false; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t v, bj::string_view s, bj::error_code&) {
    kind = Kind::int64;
    i = v;
    length = s.size();
    return true;
  }
  bool on_uint64(std::uint64_t v, bj::string_view s, bj::error_code&) {
    kind = Kind::uint64;
    u = v;
    length = s.size();
    return true;
  }
  bool on_double(double v, bj::string_view s, bj::error_code&) {
    kind = Kind::double_;
    d = v;
    length = s.size();
    return true;
  }
  bool on_bool(bool, bj::error_code&) { return false; }
  bool on_null(bj::error_code&) { return false; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return false; }
  bool on_comment(bj::string_view, bj::error_code&) { return false; }
};

class Reader {
 public:
  Reader(std::string_view text, bj::value_stack& stack, Scratch& scratch, std::size_t depth)
      : p_(text.data()),
        end_(text.data() + text.size()),
        stack_(stack),
        scratch_(scratch),
        depth_(depth) {}

  // Exactly one value with optional whitespace around it.
  bool document() {
    skip_whitespace();
    if (p_ == end_ || !value()) return false;
    skip_whitespace();
    return p_ == end_;
  }

 private:
  void skip_whitespace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // At the first byte of a value, before `end_`.
  bool value() {
    switch (*p_) {
      case '"':
        return string(false);
      case '{':
        return object();
      case '[':
        return array();
      case 't':
        if (!literal("true", 4)) return false;
        stack_.push_bool(true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        stack_.push_bool(false);
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        stack_.push_null();
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number();
      default:
        return false;
    }
  }

  bool literal(const char* word, std::ptrdiff_t size) {
    if (end_ - p_ < size || std::memcmp(p_, word, static_cast<std::size_t>(size)) != 0)
      return false;
    p_ += size;
    return true;
  }

  // At '{'. Counts depth as Boost's parser does: `depth_` containers may be
  // open at once.
  bool object() {
    std::size_t members = 0;
    const bool read = items('}', members, [this] {
      if (p_ == end_ || *p_ != '"' || !string(true)) return false;
      skip_whitespace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_whitespace();
      return p_ != end_ && value();
    });
    if (!read) return false;
    stack_.push_object(members);
    return true;
  }

  // At '['.
  bool array() {
    std::size_t count = 0;
    if (!items(']', count, [this] { return p_ != end_ && value(); })) return false;
    stack_.push_array(count);
    return true;
  }

  // The comma-separated items of an object or array, from its opening
  // bracket to `close`, each read by `item`; `count` counts them.
  template <typename Item>
  bool items(char close, std::size_t& count, Item item) {
    if (depth_ == 0) return false;
    --depth_;
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == close) {
      ++p_;
      ++depth_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      ++count;
      skip_whitespace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      ++depth_;
      return true;
    }
  }

  void push(bool key, const char* data, std::size_t size) {
    const bj::string_view text(data, size);
    if (key) {
      stack_.push_key(text);
    } else {
      stack_.push_string(text);
    }
  }

  // The first special byte at or after `q`, or `end_`.
  const char* skip_plain(const char* q) const {
    while (end_ - q >= kBlock) {
      const int k = first_special(q);
      if (k < kBlock) return q + k;
      q += kBlock;
    }
    while (q != end_ && !is_special(static_cast<unsigned char>(*q))) ++q;
    return q;
  }

  // At the opening quote. A string without escapes is pushed straight from
  // the text; the first escape switches to copying into the scratch space.
  bool string(bool key) {
    const char* const start = p_ + 1;
    const char* q = start;
    for (;;) {
      q = skip_plain(q);
      if (q == end_) return false;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        push(key, start, static_cast<std::size_t>(q - start));
        p_ = q + 1;
        return true;
      }
      if (c == '\\') return escaped_string(key, start, q);
      if (c < 0x20) return false;
      const int n = utf8_length(q, end_);
      if (n == 0) return false;
      q += n;
    }
  }

  // `q` is at the first backslash of the string that starts at `start`.
  // The unescaped text is never longer than what it was read from, so it
  // ends in the scratch space no later than the text's end does in the
  // document: a whole block copied where a block can be read still fits.
  bool escaped_string(bool key, const char* start, const char* q) {
    char* const buffer = scratch_.reserve(static_cast<std::size_t>(end_ - start) + kBlock);
    std::memcpy(buffer, start, static_cast<std::size_t>(q - start));
    char* out = buffer + (q - start);
    for (;;) {
      // At a special byte.
      const auto c = static_cast<unsigned char>(*q);
      if (c == '\\') {
        if (!unescape(q, out)) return false;
      } else if (c == '"') {
        push(key, buffer, static_cast<std::size_t>(out - buffer));
        p_ = q + 1;
        return true;
      } else if (c < 0x20) {
        return false;
      } else {
        const int n = utf8_length(q, end_);
        if (n == 0) return false;
        std::memcpy(out, q, static_cast<std::size_t>(n));
        out += n;
        q += n;
      }
#if defined(__SSE2__)
      copy_simple_escapes(q, out);
#endif
      // Copy the plain run up to the next special byte.
      for (;;) {
        if (end_ - q >= kBlock) {
          copy_block(out, q);
          const int k = first_special(q);
          q += k;
          out += k;
          if (k < kBlock) break;
        } else {
          while (q != end_ && !is_special(static_cast<unsigned char>(*q))) *out++ = *q++;
          if (q == end_) return false;
          break;
        }
      }
    }
  }

#if defined(__SSE2__)
  // Copies plain bytes and two-character escapes a block at a time while
  // more than two blocks of text remain: every escape of a block comes from
  // the block's one mask (rather than a scan after each escape, each
  // waiting on the one before), and the rest of the block after an escape is
  // stored again one byte further back. Stops at any other special byte (a
  // quote, "\u", a control character, UTF-8), leaving `q` and `out` there.
  void copy_simple_escapes(const char*& q, char*& out) const {
    while (end_ - q >= 2 * kBlock + 2) {
      std::uint64_t mask = special_mask(q);
      copy_block(out, q);
      if (mask == 0) {
        q += kBlock;
        out += kBlock;
        continue;
      }
      std::ptrdiff_t removed = 0;  // bytes of escapes the output is behind the text
      std::ptrdiff_t next =
          kBlock;  // where the next block starts; past it when an escape straddles
      do {
        const int k = std::countr_zero(mask);
        const char decoded = q[k] == '\\' ? kEscapes[static_cast<unsigned char>(q[k + 1])] : 0;
        if (decoded == 0) {
          q += k;
          out += k - removed;
          return;
        }
        out[k - removed] = decoded;
        copy_block(out + k + 1 - removed, q + k + 2);
        ++removed;
        // The escaped character is taken too, even a quote or a backslash.
        mask &= ~(std::uint64_t{3} << k);
        next = std::max<std::ptrdiff_t>(next, k + 2);
      } while (mask != 0);
      q += next;
      out += next - removed;
    }
  }
#endif

  // At a backslash: writes what the escape stands for and moves past it.
  // A table rather than a switch: escapes of every kind follow each other in
  // source text, and a jump on each would mostly be mispredicted.
  bool unescape(const char*& q, char*& out) const {
    if (end_ - q < 2) return false;
    const char decoded = kEscapes[static_cast<unsigned char>(q[1])];
    if (decoded != 0) [[likely]] {
      *out++ = decoded;
      q += 2;
      return true;
    }
    return q[1] == 'u' && unicode(q, out);
  }

  // "\uXXXX", or a surrogate pair of two; an unpaired surrogate gives up.
  bool unicode(const char*& q, char*& out) const {
    if (end_ - q < 6) return false;
    const int high = hex4(q + 2);
    if (high < 0) return false;
    if (high < 0xD800 || high > 0xDFFF) {
      out = utf8::write(out, static_cast<char32_t>(high));
      q += 6;
      return true;
    }
    if (high > 0xDBFF || end_ - q < 12 || q[6] != '\\' || q[7] != 'u') return false;
    const int low = hex4(q + 8);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    out = utf8::write(out, ((static_cast<char32_t>(high) - 0xD800) << 10) +
                               (static_cast<char32_t>(low) - 0xDC00) + 0x10000);
    q += 12;
    return true;
  }

  // At '-' or a digit. Integers that fit 64 bits are read here, with the
  // kinds Boost gives them (int64 when it fits, else uint64 when positive);
  // anything else is read by Boost's own number parser, for its exact value.
  bool number() {
    const char* const start = p_;
    const char* q = p_;
    const bool negative = *q == '-';
    if (negative) ++q;
    if (q == end_) return false;
    std::uint64_t magnitude = 0;
    if (*q == '0') {
      ++q;
      if (q != end_ && *q >= '0' && *q <= '9') return false;  // a leading zero
    } else if (*q >= '1' && *q <= '9') {
      const char* const digits = q;
      // Nineteen digits always fit.
      while (q != end_ && *q >= '0' && *q <= '9' && q - digits < 19) {
        magnitude = magnitude * 10 + static_cast<unsigned>(*q - '0');
        ++q;
      }
      if (q != end_ && *q >= '0' && *q <= '9') return boost_number(start);
    } else {
      return false;
    }
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return boost_number(start);
    constexpr auto kInt64Max = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
      if (magnitude > kInt64Max + 1) return boost_number(start);
      stack_.push_int64(static_cast<std::int64_t>(~magnitude + 1));
    } else if (magnitude <= kInt64Max) {
      stack_.push_int64(static_cast<std::int64_t>(magnitude));
    } else {
      stack_.push_uint64(magnitude);
    }
    p_ = q;
    return true;
  }

  // Boost's parser on the rest of the document from the number at `start`,
  // so that it reads the number exactly as it would in the whole document;
  // it stops after the number (and whitespace), whatever follows.
  bool boost_number(const char* start) {
    bj::basic_parser<NumberHandler> parser{bj::parse_options{}};
    bj::error_code ec;
    parser.write_some(false, start, static_cast<std::size_t>(end_ - start), ec);
    const NumberHandler& h = parser.handler();
    if (ec || h.kind == NumberHandler::Kind::none) return false;
    switch (h.kind) {
      case NumberHandler::Kind::int64:
        stack_.push_int64(h.i);
        break;
      case NumberHandler::Kind::uint64:
        stack_.push_uint64(h.u);
        break;
      default:
        stack_.push_double(h.d);
        break;
    }
    p_ = start + h.length;
    return true;
  }

  const char* p_;
  const char* const end_;
  bj::value_stack& stack_;
  Scratch& scratch_;
  std::size_t depth_;  // containers that may still open
};

}  // namespace

std::optional<bj::value> read_fast(std::string_view text, std::size_t max_depth,
                                   bj::storage_ptr storage) {
  // No string or container can outgrow Boost's size limits in a text this
  // long, so those limits need no checks here.
  if (text.empty() || text.size() > bj::string::max_size()) return std::nullopt;
  // The stack's first values live in a buffer on this frame, as in Boost's
  // own parse: a small body allocates nothing but its value, and a large
  // one leaves nothing behind for the thread to keep.
  unsigned char temporary[4096];
  bj::value_stack stack({}, temporary, sizeof temporary);
  thread_local Scratch scratch;
  stack.reset(std::move(storage));
  bool read = false;
  try {
    Reader reader(text, stack, scratch, std::min(max_depth, kMaxRecursion));
    read = reader.document();
  } catch (...) {
    // Out of memory in the value's storage: Boost's parser gets its turn
    // (and fails the same way if the storage is spent).
    read = false;
  }
  scratch.trim();
  if (!read) return std::nullopt;
  return stack.release();
}

}  // namespace vantrel::json::detail
