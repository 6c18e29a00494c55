#pragma once
// Unicode classes the JSON5 reader needs for unquoted keys.

namespace vantrel::ownership::json5_unicode {

// A non-ASCII code point that may begin an identifier (a Unicode letter or
// letter number).
bool is_letter(char32_t cp);
// A non-ASCII code point that may continue one (combining mark, digit or
// connector punctuation), beyond the letters.
bool is_continuer(char32_t cp);

}  // namespace vantrel::ownership::json5_unicode
