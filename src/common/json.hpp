#pragma once
// JSON values, parsing with a nesting limit, and our compact and pretty
// writers.
//
// Generic values are Boost.JSON values. What we write is compact: object
// members of generic values in ascending byte order of their keys, floats in
// the shortest form that reads back exactly with ".0" on integral values.
// Records write themselves through `json::Out` in their declared field order.

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantrel::json {

namespace bj = boost::json;

// Nesting limit for JSON read from agents, upstreams and files.
inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON value (whitespace around it allowed) into
// `storage` (the default resource when null). The error message says what
// is wrong and where.
[[nodiscard]] Result<bj::value> parse(std::string_view text, std::size_t max_depth = kMaxDepth,
                                      bj::storage_ptr storage = {});

// Compact text of a generic value, object keys in ascending byte order.
std::string write(const bj::value& value);
void write_to(std::string& out, const bj::value& value);

// An object's members in ascending byte order of their keys, as the writers
// list them; kept on the stack for the small objects every request body is
// made of. Points into `obj`, which must outlive it unchanged.
class SortedMembers {
 public:
  explicit SortedMembers(const bj::object& obj);
  const bj::key_value_pair* const* begin() const {
    return size_ > kInline ? heap_.data() : inline_.data();
  }
  const bj::key_value_pair* const* end() const { return begin() + size_; }

 private:
  static bool less(const bj::key_value_pair* a, const bj::key_value_pair* b);
  static constexpr std::size_t kInline = 16;
  std::size_t size_;
  std::array<const bj::key_value_pair*, kInline> inline_;
  std::vector<const bj::key_value_pair*> heap_;
};

// Pretty text of a generic value for files people read: two spaces of
// indentation per level, ": " after keys, object keys in ascending byte order
// at every depth, "{}" and "[]" for empty containers, no final newline.
// Numbers and strings as in `write`.
std::string write_pretty(const bj::value& value);

// Appends `text` as a JSON string literal with the escapes JSON requires.
void write_string(std::string& out, std::string_view text);
// Appends a finite double in the shortest form that reads back exactly
// ("1.0", "0.1", "1e16", "1.5e-7"). Not-finite values are written as the
// nearest finite value (NaN as 0.0) so that what we write always reads back.
void write_double(std::string& out, double value);

// A streaming writer for records: inserts the commas and colons, so a
// record's writer lists its keys and values in declared order.
class Out {
 public:
  explicit Out(std::string& buffer) : s_(buffer) {}

  Out& begin_object() {
    sep();
    s_ += '{';
    fresh_ = true;
    return *this;
  }
  Out& end_object() {
    s_ += '}';
    fresh_ = false;
    return *this;
  }
  Out& begin_array() {
    sep();
    s_ += '[';
    fresh_ = true;
    return *this;
  }
  Out& end_array() {
    s_ += ']';
    fresh_ = false;
    return *this;
  }
  Out& key(std::string_view k) {
    sep();
    write_string(s_, k);
    s_ += ':';
    fresh_ = true;
    return *this;
  }
  Out& str(std::string_view v) {
    sep();
    write_string(s_, v);
    fresh_ = false;
    return *this;
  }
  Out& boolean(bool v) { return raw(v ? "true" : "false"); }
  Out& null() { return raw("null"); }
  Out& u64(std::uint64_t v);
  Out& i64(std::int64_t v);
  Out& f64(double v) {
    sep();
    write_double(s_, v);
    fresh_ = false;
    return *this;
  }
  Out& value(const bj::value& v) {
    sep();
    write_to(s_, v);
    fresh_ = false;
    return *this;
  }
  // Appends already-written JSON text as one value.
  Out& raw(std::string_view json) {
    sep();
    s_ += json;
    fresh_ = false;
    return *this;
  }

  std::string& buffer() { return s_; }

 private:
  void sep() {
    if (!fresh_) s_ += ',';
    fresh_ = false;
  }
  std::string& s_;
  bool fresh_ = true;  // next value is the first in its container or follows a key
};

// Value writers used by the record writers; records add their own overloads
// (found by argument-dependent lookup).
inline void write_value(Out& o, const std::string& v) {
  o.str(v);
}
inline void write_value(Out& o, bool v) {
  o.boolean(v);
}
inline void write_value(Out& o, std::uint64_t v) {
  o.u64(v);
}
inline void write_value(Out& o, std::uint32_t v) {
  o.u64(v);
}
inline void write_value(Out& o, std::uint16_t v) {
  o.u64(v);
}
inline void write_value(Out& o, std::uint8_t v) {
  o.u64(v);
}
inline void write_value(Out& o, std::int64_t v) {
  o.i64(v);
}
inline void write_value(Out& o, double v) {
  o.f64(v);
}
inline void write_value(Out& o, const bj::value& v) {
  o.value(v);
}

// JSON that another module has already written with its own record writer
// (a circuit status, an agent status). Records that only carry such values
// through, like the dashboard snapshot, hold them as text and write them
// unchanged.
struct RawJson {
  std::string text;  // one compact JSON value

  bool operator==(const RawJson&) const = default;
};

inline void write_value(Out& o, const RawJson& v) {
  o.raw(v.text);
}

// Lookups that tell a member that is absent from one that is null.
const bj::value* find(const bj::object& object, std::string_view key);
// The member as a string view, when present and a string.
std::optional<std::string_view> find_string(const bj::object& object, std::string_view key);

}  // namespace vantrel::json
