#include "traffic/inspect.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vantrel::traffic {

namespace {

const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

bool string_member_is(const bj::value& value, std::string_view key, std::string_view expected) {
  const bj::value* m = member(value, key);
  const bj::string* s = m ? m->if_string() : nullptr;
  return s && std::string_view(*s) == expected;
}

// Bytes of the UTF-8 sequence that starts with `lead`; 1 for a stray
// continuation byte so that a walk always advances.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Decodes the code point at `text[i]`; `length` receives its byte count.
char32_t decode(std::string_view text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  length = std::min(sequence_length(lead), text.size() - i);
  if (length == 1) return lead;
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

// Unicode White_Space, the set a blank prompt is judged by.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    if (!is_white_space(decode(text, i, length))) return false;
  }
  return true;
}

// Appends characters of `text` while the budget lasts.
void append_characters(std::string_view text, std::string& out, std::uint64_t& remaining) {
  std::size_t end = 0;
  while (end < text.size() && remaining > 0) {
    end += std::min(sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
    --remaining;
  }
  out.append(text.substr(0, end));
}

// The text of `item` when its "role" is "user" and its content holds
// non-blank text.
std::optional<std::string> user_text(const bj::value& item) {
  if (!string_member_is(item, "role", "user")) return std::nullopt;
  static const bj::value kNull;
  const bj::value* content = member(item, "content");
  std::string text;
  std::uint64_t remaining = kTextBudget;
  collect_text(content ? *content : kNull, text, remaining, 0);
  if (is_blank(text)) return std::nullopt;
  return text;
}

// The text of the last entry of `items` whose "role" is "user" and whose
// content holds non-blank text; none when there is no such entry.
std::optional<std::string> last_user_text(const bj::array& items) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (auto text = user_text(*it)) return text;
  }
  return std::nullopt;
}

// What inspection reads of the entries of "messages" kept as text, in one
// pass over them.
struct MessagesRead {
  bool any = false;
  std::optional<std::string> last_user_text;
  bool image = false;
  std::uint64_t units = 0;
};

MessagesRead read_messages(const json::ArrayText& messages) {
  MessagesRead read;
  // The text was written from a parsed document, so it reads back; were it
  // not, what was read so far is all there is.
  (void)messages.for_each([&](const bj::value& item) -> Result<void> {
    read.any = true;
    if (auto text = user_text(item)) read.last_user_text = std::move(text);
    read.image = read.image || has_image_content(item);
    read.units += estimate_request_tokens::units(item);
    return {};
  });
  return read;
}

const bj::array* non_empty_array(const bj::value& body, std::string_view key) {
  const bj::value* m = member(body, key);
  const bj::array* a = m ? m->if_array() : nullptr;
  return a && !a->empty() ? a : nullptr;
}

// Codex declares its tools in an "additional_tools" item of "input" rather
// than in "tools"; such a request needs tools all the same.
bool declares_tools_in_input(const bj::value& body) {
  const bj::array* input = non_empty_array(body, "input");
  if (!input) return false;
  for (const bj::value& item : *input) {
    if (string_member_is(item, "type", "additional_tools") && non_empty_array(item, "tools"))
      return true;
  }
  return false;
}

std::string prompt_of(const bj::value& body, const MessagesRead* kept) {
  if (kept) {
    if (kept->any && kept->last_user_text) return *kept->last_user_text;
  } else if (const bj::array* items = non_empty_array(body, "messages")) {
    if (auto text = last_user_text(*items)) return std::move(*text);
  }
  if (const bj::array* items = non_empty_array(body, "input")) {
    if (auto text = last_user_text(*items)) return std::move(*text);
  }
  std::string text;
  std::uint64_t remaining = kTextBudget;
  const bj::value* input = member(body, "input");
  if (input && input->is_string()) {
    collect_text(*input, text, remaining, 0);
  } else if (const bj::value* prompt = member(body, "prompt")) {
    collect_text(*prompt, text, remaining, 0);
  }
  return text;
}

bool is_image_part(const bj::value& value) {
  const bj::value* type = member(value, "type");
  const bj::string* s = type ? type->if_string() : nullptr;
  if (!s) return false;
  const std::string_view t(*s);
  return t == "image" || t == "image_url" || t == "input_image";
}

}  // namespace

void collect_text(const bj::value& value, std::string& out, std::uint64_t& remaining,
                  std::uint32_t depth) {
  if (remaining == 0 || depth > kMaxTextDepth) return;
  if (const bj::string* s = value.if_string()) {
    if (!out.empty()) {
      out += ' ';
      if (--remaining == 0) return;
    }
    append_characters(*s, out, remaining);
  } else if (const bj::array* a = value.if_array()) {
    for (const bj::value& item : *a) {
      collect_text(item, out, remaining, depth + 1);
      if (remaining == 0) return;
    }
  } else if (value.is_object()) {
    if (!string_member_is(value, "type", "text") && !string_member_is(value, "type", "input_text"))
      return;
    if (const bj::value* text = member(value, "text"))
      collect_text(*text, out, remaining, depth + 1);
  }
}

bool has_image_content(const bj::value& value) {
  if (value.is_object()) {
    if (is_image_part(value)) return true;
    const bj::value* content = member(value, "content");
    return content && has_image_content(*content);
  }
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& item : *a) {
      if (has_image_content(item)) return true;
    }
  }
  return false;
}

namespace estimate_request_tokens {

std::uint64_t units(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::string: {
      // A lead byte starts each character; continuation bytes add nothing.
      // ASCII counts 1, a multi-byte lead 4. Eight bytes at a time: prompts
      // run to hundreds of kilobytes.
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const bj::string& text = value.get_string();
      const char* data = text.data();
      const std::size_t size = text.size();
      std::uint64_t n = 0;
      std::size_t i = 0;
#if defined(__SSE2__)
      // Sixteen bytes at a time: each byte's weight is summed in its lane,
      // and the lanes (at most 4 x 63 = 252 each) are added up every 63
      // rounds.
      const __m128i zero = _mm_setzero_si128();
      while (i + 16 <= size) {
        __m128i lanes = zero;
        for (int round = 0; round < 63 && i + 16 <= size; ++round, i += 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
          // Signed, ASCII is above -1 and a lead byte (0xC0 and up) above -65.
          const __m128i ascii = _mm_cmpgt_epi8(v, _mm_set1_epi8(-1));
          const __m128i ascii_or_lead = _mm_cmpgt_epi8(v, _mm_set1_epi8(-65));
          const __m128i weight = _mm_sub_epi8(_mm_and_si128(ascii_or_lead, _mm_set1_epi8(4)),
                                              _mm_and_si128(ascii, _mm_set1_epi8(3)));
          lanes = _mm_add_epi8(lanes, weight);
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
      }
#endif
      for (std::uint64_t w; i + 8 <= size; i += 8) {
        std::memcpy(&w, data + i, 8);
        // Top bit clear: ASCII (1). Top two bits set: a lead byte (4). Each
        // byte's weight, at most 4, sits in its low bits; the multiply sums
        // the eight bytes into the top one (no popcount instruction needed).
        const std::uint64_t ascii = (~w & kHigh) >> 7;
        const std::uint64_t lead = (w & (w << 1) & kHigh) >> 7;
        n += ((ascii + 4 * lead) * 0x0101010101010101ULL) >> 56;
      }
      for (; i < size; ++i) {
        const auto b = static_cast<unsigned char>(data[i]);
        if (b < 0x80)
          n += 1;
        else if (b >= 0xC0)
          n += 4;
      }
      return n;
    }
    case bj::kind::array: {
      std::uint64_t n = 0;
      for (const bj::value& item : value.get_array()) n += units(item);
      return n;
    }
    case bj::kind::object: {
      if (is_image_part(value)) return 4096;
      std::uint64_t n = 0;
      for (const auto& m : value.get_object()) n += m.key().size() + units(m.value());
      return n;
    }
    default:
      return 4;
  }
}

std::uint64_t estimate(const bj::value& body, std::optional<std::uint64_t> kept_messages) {
  std::uint64_t total = kept_messages.value_or(0);
  for (std::string_view key : {"messages", "input", "instructions", "system", "tools", "prompt"}) {
    if (kept_messages && key == "messages") continue;
    if (const bj::value* m = member(body, key)) total += units(*m);
  }
  const std::uint64_t tokens = total / 4 + (total % 4 != 0 ? 1 : 0);
  return tokens == 0 ? 1 : tokens;
}

}  // namespace estimate_request_tokens

router::RoutePreviewInput inspect_request(const bj::value& body, std::string_view endpoint,
                                          const json::ArrayText* messages) {
  std::optional<MessagesRead> kept;
  if (messages) kept = read_messages(*messages);
  router::RoutePreviewInput in;
  in.prompt = prompt_of(body, kept ? &*kept : nullptr);
  in.endpoint = std::string(endpoint);
  in.requires_tools = non_empty_array(body, "tools") != nullptr || declares_tools_in_input(body);
  const bj::value* input = member(body, "input");
  if (input && has_image_content(*input)) {
    in.requires_vision = true;
  } else if (kept) {
    in.requires_vision = kept->image;
  } else if (const bj::value* messages_member = member(body, "messages")) {
    in.requires_vision = has_image_content(*messages_member);
  }
  in.estimated_context_tokens = estimate_request_tokens::estimate(
      body, kept ? std::optional<std::uint64_t>(kept->units) : std::nullopt);
  if (const bj::value* model = member(body, "model"); model && model->is_string()) {
    in.requested_model = std::string(model->get_string());
  }
  return in;
}

std::optional<std::string> session_id(const HeaderMap& headers, const bj::value& body) {
  if (auto header = text_header(headers, "x-vantrel-session-id")) return std::string(*header);
  const bj::value* metadata = member(body, "metadata");
  const bj::value* user_id = metadata ? member(*metadata, "user_id") : nullptr;
  if (user_id && user_id->is_string()) return std::string(user_id->get_string());
  for (std::string_view key : {"conversation", "prompt_cache_key", "previous_response_id"}) {
    const bj::value* m = member(body, key);
    if (m && m->is_string()) return std::string(m->get_string());
  }
  return std::nullopt;
}

}  // namespace vantrel::traffic
