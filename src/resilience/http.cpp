/*
 * Looks up headers without regard to case, and strips known secrets and URL credentials from free
 * text.
 */
#include "resilience/http.hpp"

#include <algorithm>
#include <cctype>

#include "common/http_token.hpp"

namespace vantrel::resilience {
namespace {

using vantrel::http::iequals;

// Characters that end the authority part of a URL inside free text.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

// Returns the first match; the pointer is into `headers` and lasts only as long as that entry.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 4) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
      // Skips the 10 characters of the marker, so a secret that occurs inside it cannot make the
      // loop run forever.
      at += 10;
    }
  }
  std::size_t from = 0;
  while (true) {
    auto scheme_end = text.find("://", from);
    if (scheme_end == std::string::npos) break;
    auto start = scheme_end + 3;
    auto end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    auto at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
    from = start;
  }
  return text;
}

}  // namespace vantrel::resilience
