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

// The first `count` code points of `text`, which must be valid UTF-8.
std::string_view prefix(std::string_view text, std::size_t count);

}  // namespace vantrel::utf8
