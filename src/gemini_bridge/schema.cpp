// Schema normalisation for Gemini function declarations.

#include <locale.h>
#include <wctype.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "gemini_bridge/gemini_bridge.hpp"

namespace vantrel::gemini_bridge {
namespace {

// glibc's C.UTF-8 locale carries the Unicode case tables; it is made once
// and never freed (it lives as long as the process), and towlower_l on a
// shared locale object is safe from any thread.
locale_t unicode_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Decodes one UTF-8 sequence at `i`; returns false for a malformed one.
bool decode(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
  if (n == 0 || i + n > s.size()) return false;
  cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += n;
  return true;
}

// Full Unicode lower-casing: the locale's one-to-one mapping plus the two
// mappings that are not one-to-one (dotted capital I, and capital sigma at
// the end of a word). Malformed bytes are kept as they are.
std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  out.reserve(s.size());
  if (ascii || !unicode_locale()) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }

  std::vector<char32_t> cps;
  std::vector<std::string_view> raw;  // malformed byte at the same position, else empty
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t start = i;
    if (decode(s, i, cp)) {
      cps.push_back(cp);
      raw.emplace_back();
    } else {
      cps.push_back(0);
      raw.push_back(s.substr(start, 1));
      i = start + 1;
    }
  }
  const locale_t locale = unicode_locale();
  auto is_letter = [&](std::size_t k) {
    return raw[k].empty() && iswalpha_l(static_cast<wint_t>(cps[k]), locale);
  };
  for (std::size_t k = 0; k < cps.size(); ++k) {
    if (!raw[k].empty()) {
      out += raw[k];
    } else if (cps[k] == 0x130) {
      utf8::append(out, U'i');
      utf8::append(out, 0x307);
    } else if (cps[k] == 0x3A3) {
      const bool final = k > 0 && is_letter(k - 1) && !(k + 1 < cps.size() && is_letter(k + 1));
      utf8::append(out, final ? 0x3C2 : 0x3C3);
    } else {
      utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cps[k]), locale)));
    }
  }
  return out;
}

}  // namespace

void normalize_schema(bj::value& schema) {
  // An explicit work list instead of recursion: declarations come from
  // agents, and no depth of nesting may exhaust the stack.
  std::vector<bj::value*> pending{&schema};
  while (!pending.empty()) {
    bj::value* v = pending.back();
    pending.pop_back();
    if (bj::array* array = v->if_array()) {
      for (bj::value& element : *array) pending.push_back(&element);
    } else if (bj::object* object = v->if_object()) {
      for (auto& member : *object) {
        if (member.key() == "type") {
          if (bj::string* type = member.value().if_string()) {
            *type = lower(std::string_view(type->data(), type->size()));
          }
          continue;
        }
        pending.push_back(&member.value());
      }
    }
  }
}

}  // namespace vantrel::gemini_bridge
