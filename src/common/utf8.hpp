#pragma once
// Bytes from the network shown as text.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::utf8 {

// `bytes` as valid UTF-8: every maximal ill-formed subpart (Unicode 3.9,
// "U+FFFD substitution of maximal subparts") becomes one U+FFFD; valid
// sequences are kept as they are.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void append(std::string& out, char32_t cp);
// The same encoding written at `out`, which has room for four bytes;
// returns the end of what it wrote.
char* write(char* out, char32_t cp);

// What `decode` returns for an ill-formed sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point at byte `at` (< text.size()) and, in `length`, the bytes it
// takes; kInvalid for an ill-formed sequence (overlong, surrogate, beyond
// U+10FFFF, truncated), with `length` 1.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length);

// Whether all of `text` is well-formed UTF-8.
bool valid(std::string_view text);

// Unicode's White_Space property (ASCII spaces and line ends, U+0085,
// no-break and typographic spaces, line and paragraph separators).
bool is_white_space(char32_t cp);

// `text` without white space (as above) at its start and end; ill-formed
// bytes are not white space.
std::string_view trim(std::string_view text);
// The first character of `text` that is not white space, or kInvalid when
// there is none (or it is ill-formed).
char32_t first_non_space(std::string_view text);

// The first `count` code points of `text`, which must be valid UTF-8.
std::string_view prefix(std::string_view text, std::size_t count);

}  // namespace vantrel::utf8
