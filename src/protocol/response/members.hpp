#pragma once
// Tolerant look-ups into upstream JSON for the response decoders and
// renderers. Upstream bodies may have any shape: these never throw and tell
// an absent member (nullptr) from one that is present with the value null.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::protocol::response::detail {

namespace bj = boost::json;

// The member `key` of `v` when `v` is an object holding it, else nullptr.
inline const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v) return nullptr;
  const bj::object* object = v->if_object();
  if (!object) return nullptr;
  return object->if_contains(bj::string_view(key.data(), key.size()));
}

inline const bj::value* member(const bj::value& v, std::string_view key) { return member(&v, key); }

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

inline std::optional<std::string_view> string_of(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const bj::string& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

// A JSON integer from 0 to 2^64-1; a negative number or one written with a
// fraction or an exponent (parsed as a double) does not count.
inline std::optional<std::uint64_t> unsigned_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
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

}  // namespace vantrel::protocol::response::detail
