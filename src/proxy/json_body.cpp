/*
 * Media types are judged by name alone, parameters cut off, and bodies are parsed into an arena
 * that the resulting values keep alive. A parse failure travels as a 400 in the error side of
 * JsonBody, the same side that release uses to drop a document.
 */
#include "proxy/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>

#include "common/http_token.hpp"
#include "common/json.hpp"
#include "proxy/headers.hpp"

namespace vantrel::proxy {

namespace bj = boost::json;

namespace {

using vantrel::http::is_token;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a semicolon find gives npos, and substr keeps the whole text.
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  // The split is at the first slash, so "application/json/x" leaves the subtype "json/x", refused
  // here because a slash is no token character.
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The last plus decides: "a+b+json" passes, "json+xml" does not.
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

Rejection missing_json_content_type() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

Rejection body_too_large() {
  return {413, "Failed to buffer the request body: length limit exceeded"};
}

Rejection body_unreadable(std::string_view reason) {
  return {400, fmt::format("Failed to buffer the request body: {}", reason)};
}

Rejection body_not_json(std::string_view reason) {
  return {400, fmt::format("Failed to parse the request body as JSON: {}", reason)};
}

JsonBody parse_json_body(std::string_view body) {
  auto value = json::parse(body, json::kMaxDepth, document_arena(body.size()));
  if (!value) return std::unexpected(body_not_json(value.error().message()));
  return std::move(*value);
}

// Afterwards the body reads as a refusal with status 400 and empty text, so its value must not be
// accessed.
void release(JsonBody& body) {
  // An expected that holds its error holds no value, and so no resource.
  body = std::unexpected(Rejection());
}

// A 300-byte text gets the 1024-byte minimum, a 100000-byte one a first block of 200000; a
// document that outgrows it makes the resource allocate further blocks.
bj::storage_ptr document_arena(std::size_t text_size) {
  // The document takes a few times the text's size; the first block holds
  // most documents whole.
  return bj::make_shared_resource<bj::monotonic_resource>(std::max(text_size * 2, kMinArenaBytes));
}

}  // namespace vantrel::proxy
