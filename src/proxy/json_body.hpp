#pragma once
// Reading a request body as JSON: the checks and the plain-text refusals of
// the gateway's body reader. The reading itself is the server's; what is
// here is pure and safe on any thread.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::proxy {

// The largest request body the gateway reads: 32 MiB, inclusive.
inline constexpr std::uint64_t kBodyLimit = 32ull * 1024 * 1024;

// Why the body reader refused a body, with the status it is answered with.
struct Rejection {
  unsigned status = 400;
  std::string text;

  bool operator==(const Rejection&) const = default;
};

// The body as JSON, or the reader's refusal.
using JsonBody = std::expected<boost::json::value, Rejection>;

// "application/json", or any "application" type whose subtype carries the
// "+json" suffix, parameters allowed, type and subtype in any case.
bool is_json_content_type(std::string_view content_type);

// 415: the content-type is missing or names no JSON media type.
Rejection missing_json_content_type();
// 413: the body is longer than the limit.
Rejection body_too_large();
// 400: reading the body failed for another reason (`reason` says why).
Rejection body_unreadable(std::string_view reason);
// 400: the body is not well-formed JSON (`reason` is the parser's message).
Rejection body_not_json(std::string_view reason);

// A request's JSON documents (the agent's body, an upstream's answer) each
// live in an arena of their own: one allocation per block instead of one per
// key, string, object and array, and nothing to free item by item. Whatever
// is copied from such a document lands in its arena too; the arena is freed
// when the last value using it is gone. It is not synchronised: the document
// and its copies must be used by one thread at a time, as a request's values
// are. `text_size` is the length of the text the document is read from.
inline constexpr std::size_t kMinArenaBytes = 1024;
boost::json::storage_ptr document_arena(std::size_t text_size);

// Parses a body the reader has read in full (depth-limited like every JSON
// read from agents) into an arena of its own.
JsonBody parse_json_body(std::string_view body);

// Lets go of the document `body` holds, and of its arena once no other
// value uses it. Moving the document out does not: the moved-from value is
// left null but still holds the document's memory resource, and so does a
// value assigned another one. Whoever hands a large document on, or is done
// with it while the request goes on, releases it here.
void release(JsonBody& body);

}  // namespace vantrel::proxy
