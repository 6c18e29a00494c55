#pragma once
// The small pieces of HTTP/1.1 syntax every side of the gateway checks: token
// characters (RFC 9110 tchar), ASCII case-insensitive comparison of names
// and tokens, and optional white space around values.

#include <array>
#include <string_view>

namespace vantrel::http {

namespace detail {
inline constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> table{};
  for (std::size_t b = 0; b < 256; ++b) {
    table[b] =
        (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
  }
  return table;
}();
}  // namespace detail

// A tchar: a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool is_tchar(char c) {
  return detail::kTchar[static_cast<unsigned char>(c)];
}

// One or more tchars: a valid field name, method or media-type part.
constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII case-insensitive equality, the comparison of header names and tokens.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Without the spaces and tabs around it, and without a line end after it.
constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace vantrel::http
