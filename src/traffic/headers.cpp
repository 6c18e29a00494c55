#include "traffic/headers.hpp"

#include <algorithm>

namespace vantrel::traffic {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (same_name(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::optional<std::string_view> text_header(const HeaderMap& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !is_visible_text(*value)) return std::nullopt;
  return value;
}

}  // namespace vantrel::traffic
