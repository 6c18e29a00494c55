/*
 * Looks up a header and byte-checks its value, so one holding UTF-8 or control bytes reads as
 * absent.
 */
#include "traffic/headers.hpp"

#include <algorithm>

namespace vantrel::traffic {

bool is_visible_text(std::string_view value) {
  // True for an empty value too, so `text_header` returns an empty view, not none.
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
