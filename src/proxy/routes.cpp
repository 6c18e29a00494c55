/*
 * Maps a request's method and path to a route by comparing the path with fixed strings, then with
 * one prefix whose remainder is percent-decoded and checked as UTF-8. A known path with an
 * unsuitable method yields the allowed methods instead. Nothing is kept between calls.
 */
#include "proxy/routes.hpp"

namespace vantrel::proxy {

namespace {

constexpr std::string_view kGeminiPrefix = "/v1beta/models/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused before its continuation bytes are
    // read.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts at 3 and gives 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // `kMin` is indexed by the number of continuation bytes, so C0 AF, which decodes to 0x2F,
    // fails against 0x80.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

RouteMatch matched(Route route) {
  RouteMatch m;
  m.kind = RouteMatch::Kind::matched;
  m.route = route;
  return m;
}

// `allow` is kept as a view, so it must outlive the match; the callers here pass literals.
RouteMatch wrong_method(std::string_view allow) {
  RouteMatch m;
  m.kind = RouteMatch::Kind::wrong_method;
  m.allow = allow;
  return m;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while a trailing "%4" is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // The check runs on the decoded bytes, as escapes can form invalid sequences that the raw text
  // does not show.
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

RouteMatch match_route(std::string_view method, std::string_view target) {
  // The query is cut off before decoding, so an escaped "%3F" stays in the operation as a question
  // mark.
  std::string_view path = target.substr(0, target.find('?'));
  bool get = method == "GET" || method == "HEAD";
  bool post = method == "POST";

  auto get_route = [&](Route route) { return get ? matched(route) : wrong_method("GET,HEAD"); };
  auto post_route = [&](Route route) { return post ? matched(route) : wrong_method("POST"); };

  if (path == "/health") return get_route(Route::health);
  if (path == "/v1/models") return get_route(Route::model_catalog);
  if (path == "/v1/chat/completions") return post_route(Route::chat_completions);
  if (path == "/v1/responses") return post_route(Route::responses);
  if (path == "/v1/messages") return post_route(Route::messages);
  // The bare prefix with nothing after it falls through to `no_path`.
  if (path.starts_with(kGeminiPrefix) && path.size() > kGeminiPrefix.size()) {
    // The method is tested first, so a GET with an undecodable operation gets `wrong_method`, not
    // `bad_path`.
    if (!post) return wrong_method("POST");
    auto operation = percent_decode(path.substr(kGeminiPrefix.size()));
    if (!operation) {
      RouteMatch m;
      m.kind = RouteMatch::Kind::bad_path;
      return m;
    }
    RouteMatch m = matched(Route::gemini);
    m.operation = std::move(*operation);
    return m;
  }
  return RouteMatch{};
}

bool reads_json_body(Route route) {
  return route != Route::health && route != Route::model_catalog;
}

std::string_view endpoint_name(Route route) {
  switch (route) {
    case Route::chat_completions:
      return "chat/completions";
    case Route::responses:
      return "responses";
    case Route::messages:
      return "messages";
    default:
      return "";
  }
}

}  // namespace vantrel::proxy
