#pragma once
// Tolerant look-ups into upstream JSON for the response decoders, renderers
// and stream readers. Upstream bodies and events may have any shape: these
// never throw, a member of a value that is not an object reads as missing,
// and an absent member (nullptr) stays apart from one present with null.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vantrel::protocol::members {

namespace bj = boost::json;

// The member `key` of `v` when `v` is an object holding it, else nullptr.
inline const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v) return nullptr;
  const bj::object* object = v->if_object();
  if (!object) return nullptr;
  return object->if_contains(bj::string_view(key.data(), key.size()));
}

inline const bj::value* member(const bj::value& v, std::string_view key) {
  return member(&v, key);
}

// The value at a JSON pointer ("/choices/0"), else nullptr.
inline const bj::value* at_pointer(const bj::value* v, std::string_view pointer) {
  if (!v) return nullptr;
  boost::system::error_code ec;
  return v->find_pointer(bj::string_view(pointer.data(), pointer.size()), ec);
}

// The value, or null for an absent one, for look-ups that treat both alike.
inline const bj::value& or_null(const bj::value* v) {
  static const bj::value null_value;
  return v ? *v : null_value;
}

// The value when it is a JSON string.
inline std::optional<std::string_view> string_of(const bj::value* v) {
  if (!v) return std::nullopt;
  const bj::string* s = v->if_string();
  if (!s) return std::nullopt;
  return std::string_view(s->data(), s->size());
}

// The value when it is a JSON string, else the empty text.
inline std::string_view text_of(const bj::value* v) {
  return string_of(v).value_or(std::string_view());
}

// A JSON integer from 0 to 2^64-1; negatives and numbers parsed as doubles
// (written with a fraction or an exponent) do not count.
inline std::optional<std::uint64_t> unsigned_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (const std::uint64_t* u = v->if_uint64()) return *u;
  if (const std::int64_t* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// The elements of `v` when it is a non-empty array, else nullptr.
inline const bj::array* non_empty_array(const bj::value* v) {
  if (!v) return nullptr;
  const bj::array* array = v->if_array();
  return array && !array->empty() ? array : nullptr;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// Compact JSON text of the value, "null" when it is missing.
inline std::string compact(const bj::value* v) {
  return v ? json::write(*v) : std::string("null");
}

}  // namespace vantrel::protocol::members
