/*
 * Walks the header fields once and answers an unsupported transfer coding on sight, while Host and
 * Origin are only counted and judged after the loop, so a 501 wins over a 400 wherever the fields
 * stand.
 */
#include "proxy/head_checks.hpp"

#include <cstddef>
#include <string_view>

namespace vantrel::proxy {

namespace {

// Empty elements are skipped, so "chunked," passes; "gzip, chunked" fails at its first element.
bool is_chunked_only(std::string_view codings) {
  for (;;) {
    const std::size_t comma = codings.find(',');
    const std::string_view coding = http::trim(codings.substr(0, comma));
    if (!coding.empty() && !iequals(coding, "chunked")) return false;
    if (comma == std::string_view::npos) return true;
    codings.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<Response> malformed_head(const Headers& headers) {
  std::size_t hosts = 0;
  std::size_t origins = 0;
  for (const auto& field : headers) {
    if (iequals(field.name, "host")) {
      ++hosts;
    } else if (iequals(field.name, "origin")) {
      ++origins;
    } else if (iequals(field.name, "transfer-encoding") && !is_chunked_only(field.value)) {
      return text_response(501, "Unsupported transfer coding: only chunked is accepted");
    }
  }
  if (hosts > 1) return text_response(400, "Request has more than one Host header");
  if (origins > 1) return text_response(400, "Request has more than one Origin header");
  return std::nullopt;
}

}  // namespace vantrel::proxy
