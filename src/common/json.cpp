#include "common/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/json_reader.hpp"

namespace vantrel::json {

Result<bj::value> parse(std::string_view text, std::size_t max_depth, bj::storage_ptr storage) {
  // The fast reader takes the usual documents; Boost's parser reads what it
  // gives up on and words every error.
  if (auto value = detail::read_fast(text, max_depth, storage)) return std::move(*value);
  bj::parse_options options;
  options.max_depth = max_depth;
  boost::system::error_code ec;
  bj::value value =
      bj::parse(bj::string_view(text.data(), text.size()), ec, std::move(storage), options);
  if (ec) return failf("invalid JSON: {}", ec.message());
  return value;
}

namespace {

// The index (0 to 7) of the first of the eight bytes of `w` (in memory
// order) that must be escaped: a control character, '"' or '\\'; 8 when
// none. Bytes from 0x80 (UTF-8) pass as they are. Each test below may also
// flag bytes after a flagged one (a borrow runs upwards), never before it,
// so the lowest flag is exact.
int first_escape(std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t flags =
      below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
  return flags ? std::countr_zero(flags) / 8 : 8;
}

#if defined(__SSE2__)
__m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void store16(char* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// One bit per byte of `v` that must be escaped: a control character, '"'
// or '\\'. Bytes up to 0x1F are the ones the unsigned maximum with 0x1F
// leaves at 0x1F.
unsigned escape_mask(__m128i v) {
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// Writes the escape of `c` at `dst` (at most six bytes) and returns the end.
char* put_escape(char* dst, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char letter = 0;
  switch (c) {
    case '"':
      letter = '"';
      break;
    case '\\':
      letter = '\\';
      break;
    case '\n':
      letter = 'n';
      break;
    case '\r':
      letter = 'r';
      break;
    case '\t':
      letter = 't';
      break;
    case '\b':
      letter = 'b';
      break;
    case '\f':
      letter = 'f';
      break;
    default: {
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(dst, unicode, sizeof unicode);
      return dst + sizeof unicode;
    }
  }
  dst[0] = '\\';
  dst[1] = letter;
  return dst + 2;
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  // Written straight into the string's buffer, a slice of the text at a
  // time: each byte takes at most six (\u00XX), so a slice's room is known
  // before it is written.
  static constexpr std::size_t kSlice = 4096;
  out += '"';
  const char* src = text.data();
  const char* const end = src + text.size();
  while (src != end) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - src), kSlice);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + n * 6, [&](char* buffer, std::size_t) {
      char* dst = buffer + at;
      const char* const stop = src + n;
#if defined(__SSE2__)
      // Blocks of sixteen while sixteen more follow: every byte to escape in
      // a block comes from the block's one mask, and the clean run after
      // each is stored sixteen bytes at once (the room, and the text up to
      // `stop`, allow the bytes stored beyond it, which later writes cover).
      while (stop - src >= 32) {
        const __m128i v = load16(src);
        store16(dst, v);
        unsigned mask = escape_mask(v);
        if (mask == 0) {
          src += 16;
          dst += 16;
          continue;
        }
        int done = 0;  // bytes of the block written
        do {
          const int k = std::countr_zero(mask);
          if (done > 0) store16(dst, load16(src + done));
          dst = put_escape(dst + (k - done), static_cast<unsigned char>(src[k]));
          done = k + 1;
          mask &= mask - 1;
        } while (mask != 0);
        store16(dst, load16(src + done));
        dst += 16 - done;
        src += 16;
      }
#endif
      while (src != stop) {
        // Request bodies are mostly long strings with a few escapes: eight
        // bytes are stored at once and the write moves on to the first of
        // them that needs an escape.
#if defined(__SSE2__)
        if (stop - src >= 16) {
          const __m128i v = load16(src);
          store16(dst, v);
          const unsigned mask = escape_mask(v);
          const int k = mask ? std::countr_zero(mask) : 16;
          dst += k;
          src += k;
          if (k == 16) continue;
        } else
#endif
            if (stop - src >= 8) {
          std::uint64_t w;
          std::memcpy(&w, src, 8);
          std::memcpy(dst, &w, 8);
          const int k = first_escape(w);
          dst += k;
          src += k;
          if (k == 8) continue;
        }
        const auto c = static_cast<unsigned char>(*src++);
        if (c >= 0x20 && c != '"' && c != '\\') {
          *dst++ = static_cast<char>(c);
        } else {
          dst = put_escape(dst, c);
        }
      }
      return static_cast<std::size_t>(dst - buffer);
    });
  }
  out += '"';
}

void write_double(std::string& out, double value) {
  if (std::isnan(value)) value = 0.0;
  if (std::isinf(value)) {
    value = value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  }
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // The value is 0.d1d2d3... * 10^point.
  int length = static_cast<int>(digits.size());
  int point = exp10 + 1;
  if (negative) out += '-';
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

SortedMembers::SortedMembers(const bj::object& obj) : size_(obj.size()) {
  if (size_ > kInline) {
    heap_.reserve(size_);
    for (const auto& kv : obj) heap_.push_back(&kv);
    std::sort(heap_.begin(), heap_.end(), less);
    return;
  }
  std::size_t n = 0;
  for (const auto& kv : obj) {
    // Insertion: a few members, often already in order.
    std::size_t at = n++;
    for (; at > 0 && less(&kv, inline_[at - 1]); --at) inline_[at] = inline_[at - 1];
    inline_[at] = &kv;
  }
}

bool SortedMembers::less(const bj::key_value_pair* a, const bj::key_value_pair* b) {
  return std::string_view(a->key().data(), a->key().size()) <
         std::string_view(b->key().data(), b->key().size());
}

Out& Out::u64(std::uint64_t v) {
  sep();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, res.ptr);
  fresh_ = false;
  return *this;
}

Out& Out::i64(std::int64_t v) {
  sep();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  s_.append(buf, res.ptr);
  fresh_ = false;
  return *this;
}

namespace {

// Depth is bounded by the parser's limit for parsed values; values we build
// ourselves are shallow.
void write_value_sorted(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, res.ptr);
      break;
    }
    case bj::kind::uint64: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, res.ptr);
      break;
    }
    case bj::kind::double_:
      write_double(out, v.get_double());
      break;
    case bj::kind::string: {
      const auto& s = v.get_string();
      write_string(out, std::string_view(s.data(), s.size()));
      break;
    }
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_value_sorted(out, item);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      out += '{';
      bool first = true;
      for (const auto* kv : SortedMembers(v.get_object())) {
        if (!first) out += ',';
        first = false;
        write_string(out, std::string_view(kv->key().data(), kv->key().size()));
        out += ':';
        write_value_sorted(out, kv->value());
      }
      out += '}';
      break;
    }
  }
}

void newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

void write_pretty_value(std::string& out, const bj::value& v, std::size_t depth) {
  if (v.is_array()) {
    const auto& array = v.get_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : array) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      write_pretty_value(out, item, depth + 1);
    }
    newline(out, depth);
    out += ']';
  } else if (v.is_object()) {
    if (v.get_object().empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto* kv : SortedMembers(v.get_object())) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      write_string(out, std::string_view(kv->key().data(), kv->key().size()));
      out += ": ";
      write_pretty_value(out, kv->value(), depth + 1);
    }
    newline(out, depth);
    out += '}';
  } else {
    write_value_sorted(out, v);
  }
}

}  // namespace

std::string write_pretty(const bj::value& value) {
  std::string out;
  write_pretty_value(out, value, 0);
  return out;
}

void write_to(std::string& out, const bj::value& value) {
  write_value_sorted(out, value);
}

std::string write(const bj::value& value) {
  // Room for a small document at once, instead of growing to it by doubling.
  static constexpr std::size_t kFirstRoom = 1024;
  std::string out;
  out.reserve(kFirstRoom);
  write_value_sorted(out, value);
  return out;
}

const bj::value* find(const bj::object& object, std::string_view key) {
  return object.if_contains(bj::string_view(key.data(), key.size()));
}

std::optional<std::string_view> find_string(const bj::object& object, std::string_view key) {
  const bj::value* v = find(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string().data(), v->get_string().size());
}

}  // namespace vantrel::json
