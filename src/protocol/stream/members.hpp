#pragma once
// Tolerant reads of upstream stream events, which may have any shape: a
// member of a value that is not an object reads as missing (nullptr), and
// nothing here throws.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vantrel::protocol::stream::detail {

namespace bj = boost::json;

inline const bj::value* member(const bj::value* v, std::string_view key) {
  if (!v) return nullptr;
  const bj::object* object = v->if_object();
  if (!object) return nullptr;
  return object->if_contains(bj::string_view(key.data(), key.size()));
}

inline const bj::value* member(const bj::value& v, std::string_view key) { return member(&v, key); }

// The value when it is a JSON string.
inline std::optional<std::string_view> string_of(const bj::value* v) {
  if (!v) return std::nullopt;
  const bj::string* s = v->if_string();
  if (!s) return std::nullopt;
  return std::string_view(s->data(), s->size());
}

// The value when it is a JSON string, else the empty text.
inline std::string_view text_of(const bj::value* v) { return string_of(v).value_or(std::string_view()); }

// A JSON integer from 0 to 2^64-1; negatives and numbers parsed as doubles
// (written with a fraction or an exponent) do not count.
inline std::optional<std::uint64_t> unsigned_of(const bj::value* v) {
  if (!v) return std::nullopt;
  if (const std::uint64_t* u = v->if_uint64()) return *u;
  if (const std::int64_t* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Compact JSON text of the value, "null" when it is missing.
inline std::string compact(const bj::value* v) { return v ? json::write(*v) : std::string("null"); }

}  // namespace vantrel::protocol::stream::detail
