/*
 * Decodes, checks, repairs and writes UTF-8. classify holds the rules for the first two bytes of a
 * sequence, and both lossy and decode build on it, so they agree on what is well formed. valid,
 * trim and first_non_space walk the text through decode, moving on by the length it reports.
 * prefix only looks for continuation bytes and does not validate.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace vantrel::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence that `lead` starts, and the range
// its second byte must fall in (Unicode Table 3-7); 0 for a byte that
// cannot start a sequence.
struct Lead {
  // The defaults are the full continuation range; only lead bytes with a narrower second byte
  // override them.
  int length = 0;
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
};

// The narrowed ranges shut out overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED) and
// values above 0x10FFFF (after 0xF4). 0xC0 and 0xC1 could only start overlong forms, so they give
// length 0, as do lone continuation bytes. 0xED is tested before the general three-byte range that
// contains it.
Lead classify(std::uint8_t b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    Lead lead = classify(b);
    if (lead.length == 1) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Count the continuation bytes that fit; a short count is one maximal
    // ill-formed subpart, replaced as a whole.
    std::size_t taken = 1;
    while (taken < static_cast<std::size_t>(lead.length) && i + taken < bytes.size()) {
      const auto c = static_cast<std::uint8_t>(bytes[i + taken]);
      const std::uint8_t lo = taken == 1 ? lead.second_min : 0x80;
      const std::uint8_t hi = taken == 1 ? lead.second_max : 0xBF;
      // The byte that does not fit is left for the next round, where it may start a character. E2
      // 82 41 gives one replacement and then "A".
      if (c < lo || c > hi) break;
      ++taken;
    }
    if (taken == static_cast<std::size_t>(lead.length)) {
      out.append(bytes.substr(i, taken));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

// at must be inside text. On failure length stays 1, so a caller that steps by it still moves
// forward; it gets the full length only once the whole sequence has passed.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
  length = 1;
  const auto b0 = static_cast<std::uint8_t>(text[at]);
  Lead lead = classify(b0);
  if (lead.length == 1) return b0;
  if (lead.length == 0 || at + static_cast<std::size_t>(lead.length) > text.size()) return kInvalid;
  // Keeps the payload bits of the lead byte, and each later byte adds six more. E2 82 AC goes 0x2,
  // 0x82, 0x20AC.
  char32_t cp = b0 & (lead.length == 2 ? 0x1F : lead.length == 3 ? 0x0F : 0x07);
  for (int i = 1; i < lead.length; ++i) {
    const auto c = static_cast<std::uint8_t>(text[at + static_cast<std::size_t>(i)]);
    const std::uint8_t lo = i == 1 ? lead.second_min : 0x80;
    const std::uint8_t hi = i == 1 ? lead.second_max : 0xBF;
    if (c < lo || c > hi) return kInvalid;
    cp = (cp << 6) | (c & 0x3F);
  }
  length = static_cast<std::size_t>(lead.length);
  return cp;
}

bool valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode(text, i, length) == kInvalid) return false;
    i += length;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 1;
    if (!is_white_space(decode(text, start, length))) break;
    start += length;
  }
  text.remove_prefix(start);
  // Walk back to the start of the last character each time.
  while (!text.empty()) {
    // Goes back over at most three continuation bytes, as no sequence is longer than four bytes.
    std::size_t lead = text.size() - 1;
    while (lead > 0 && text.size() - lead < 4 &&
           (static_cast<std::uint8_t>(text[lead]) & 0xC0) == 0x80)
      --lead;
    std::size_t length = 1;
    char32_t cp = decode(text, lead, length);
    // The decoded character must end exactly at the end of the text. In a space followed by a
    // stray 0x80 the walk back lands on the space, whose length of 1 does not reach the end, so
    // trimming stops.
    if (lead + length != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(length);
  }
  return text;
}

// Gives kInvalid for text that is empty or all white space.
char32_t first_non_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    char32_t cp = decode(text, i, length);
    if (!is_white_space(cp)) return cp;
    i += length;
  }
  return kInvalid;
}

// Counts characters, not bytes, and does not cut one in half: two characters of "héllo" are three
// bytes. A count beyond the end returns the whole text.
std::string_view prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Needs room for up to four bytes, adds no terminator and returns the position after the last byte
// written. 0x20AC becomes E2 82 AC.
char* write(char* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, write(bytes, cp));
}

}  // namespace vantrel::utf8
