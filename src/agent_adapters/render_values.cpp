#include "agent_adapters/render_values.hpp"

#include <fmt/format.h>

namespace vantrel::agent_adapters {

RenderValues render_values(std::string_view name, std::uint16_t port, std::string_view model,
                           std::string_view protocol) {
  RenderValues values;
  values.name = std::string(name);
  values.placeholder_key = fmt::format("vantrel-local-{}", name);
  values.base_url = fmt::format("http://127.0.0.1:{}/v1", port);
  values.model = std::string(model);
  values.messages = protocol == "messages";
  return values;
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Every white-space character is in the first three planes of UTF-8
    // length: one byte, or a two- or three-byte sequence.
    std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : (b & 0x0F);
    for (std::size_t k = 1; k < length; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    const char32_t least = length == 1 ? 0 : length == 2 ? 0x80 : 0x800;  // no overlong forms
    if (c < least || !is_white_space(c)) return false;
    i += length;
  }
  return true;
}

}  // namespace vantrel::agent_adapters
