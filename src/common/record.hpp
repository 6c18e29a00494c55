#pragma once
// Strict reading and compact writing of records.
//
// One rule set for every stored record and every record passed as a command
// argument: members are taken in text order; unknown keys are skipped; a
// known key met twice fails with "duplicate field `x`"; a value of the wrong
// JSON type fails with "invalid type: ..., expected ..."; an integer out of
// its width fails with "invalid value: ..., expected ..."; after the last
// member the first absent required key, in declared order, fails with
// "missing field `x`"; absent defaulted keys keep the record's defaults.
//
// A record type R provides
//   ReadResult read_value(const Node&, R&);   // usually through FieldSet
//   void write_value(Out&, const R&);
// next to its declaration; enumerations provide the same two functions.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/strict_json.hpp"

namespace vantrel::json {

// A read failure: the message and the value at which reading stopped.
struct ReadError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
using ReadResult = std::expected<void, ReadError>;

ReadError read_error(const Node& at, std::string message);
ReadError invalid_type(const Node& found, std::string_view expected);
ReadError invalid_value(const Node& found, std::string_view expected);

// Container overloads, declared first so that each can hold the others.
template <typename T>
ReadResult read_value(const Node& n, std::optional<T>& out);
template <typename T>
ReadResult read_value(const Node& n, std::vector<T>& out);
template <typename T>
ReadResult read_value(const Node& n, std::map<std::string, T>& out);
template <typename T>
void write_value(Out& o, const std::optional<T>& v);
template <typename T>
void write_value(Out& o, const std::vector<T>& v);
template <typename T>
void write_value(Out& o, const std::map<std::string, T>& v);

// ---- scalar readers -------------------------------------------------------

ReadResult read_value(const Node& n, std::string& out);
ReadResult read_value(const Node& n, bool& out);
ReadResult read_value(const Node& n, double& out);  // finite numbers only
ReadResult read_value(const Node& n, std::int64_t& out);
ReadResult read_unsigned(const Node& n, std::uint64_t max, std::string_view name,
                         std::uint64_t& out);

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) ReadResult read_value(const Node& n, T& out) {
  constexpr std::string_view kNames[] = {"u8", "u16", "u32", "u64"};
  constexpr std::size_t idx = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  std::uint64_t v = 0;
  auto r = read_unsigned(n, std::numeric_limits<T>::max(), kNames[idx], v);
  if (r) out = static_cast<T>(v);
  return r;
}

template <typename T>
ReadResult read_value(const Node& n, std::optional<T>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  auto r = read_value(n, value);
  if (r) out = std::move(value);
  return r;
}

template <typename T>
ReadResult read_value(const Node& n, std::vector<T>& out) {
  if (n.kind != Node::Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
  std::vector<T> items;
  items.reserve(n.items.size());
  for (const Node& item : n.items) {
    T value{};
    auto r = read_value(item, value);
    if (!r) return r;
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// Maps keep the later value of a repeated key.
template <typename T>
ReadResult read_value(const Node& n, std::map<std::string, T>& out) {
  if (n.kind != Node::Kind::Object) return std::unexpected(invalid_type(n, "a map"));
  std::map<std::string, T> entries;
  for (const auto& [key, node] : n.members) {
    T value{};
    auto r = read_value(node, value);
    if (!r) return r;
    entries.insert_or_assign(key, std::move(value));
  }
  out = std::move(entries);
  return {};
}

// Enumerations written as lower-case strings.
template <typename E, std::size_t N>
ReadResult read_variant(const Node& n, const std::pair<E, std::string_view> (&names)[N],
                        std::string_view enum_name, E& out) {
  if (n.kind != Node::Kind::String) {
    return std::unexpected(invalid_type(n, fmt::format("enum {}", enum_name)));
  }
  for (const auto& [value, name] : names) {
    if (n.s == name) {
      out = value;
      return {};
    }
  }
  std::string expected = "one of ";
  for (std::size_t k = 0; k < N; ++k) {
    if (k) expected += ", ";
    expected += fmt::format("`{}`", names[k].second);
  }
  return std::unexpected(
      read_error(n, fmt::format("unknown variant `{}`, expected {}", n.s, expected)));
}

template <typename E, std::size_t N>
std::string_view variant_name(const std::pair<E, std::string_view> (&names)[N], E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return names[0].second;
}

// ---- records ---------------------------------------------------------------

// The fields of one record, declared in order; `read` walks the object's
// members and fills the bound fields.
class FieldSet {
 public:
  explicit FieldSet(std::string_view record_name) : record_(record_name) {}

  template <typename T>
  FieldSet& required(std::string_view key, T& target) {
    add(key, true, [&target](const Node& n) { return read_value(n, target); });
    return *this;
  }
  // Absent: the target keeps the value it has (the record's default).
  template <typename T>
  FieldSet& optional(std::string_view key, T& target) {
    add(key, false, [&target](const Node& n) { return read_value(n, target); });
    return *this;
  }

  ReadResult read(const Node& node);

 private:
  struct Field {
    std::string_view key;
    bool required;
    bool seen = false;
    std::function<ReadResult(const Node&)> read;
  };
  void add(std::string_view key, bool required, std::function<ReadResult(const Node&)> read) {
    fields_.push_back(Field{key, required, false, std::move(read)});
  }
  std::string_view record_;
  std::vector<Field> fields_;
};

// ---- writers for containers ------------------------------------------------

template <typename T>
void write_value(Out& o, const std::optional<T>& v) {
  if (v)
    write_value(o, *v);
  else
    o.null();
}

template <typename T>
void write_value(Out& o, const std::vector<T>& v) {
  o.begin_array();
  for (const auto& item : v) write_value(o, item);
  o.end_array();
}

template <typename T>
void write_value(Out& o, const std::map<std::string, T>& v) {
  o.begin_object();
  for (const auto& [key, item] : v) {
    o.key(key);
    write_value(o, item);
  }
  o.end_object();
}

// Writes one member of a record: its key, then its value.
template <typename T>
void field(Out& o, std::string_view key, const T& value) {
  o.key(key);
  write_value(o, value);
}

// Compact JSON text of a record or value.
template <typename T>
std::string to_json(const T& value) {
  std::string s;
  Out o(s);
  write_value(o, value);
  return s;
}

// ---- entry points -----------------------------------------------------------

// Message of a read error as reported for text: "... at line L column C".
std::string with_position(const ReadError& e);

// Reads a record from stored JSON text (one value, whitespace around it).
template <typename T>
Result<T> from_text(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return std::unexpected(std::move(node).error());
  T value{};
  auto r = read_value(*node, value);
  if (!r) return fail(with_position(r.error()));
  return value;
}

// Reads a record from a node without positions (an argument already parsed).
template <typename T>
Result<T> from_node(const Node& node) {
  T value{};
  auto r = read_value(node, value);
  if (!r) return fail(r.error().message);
  return value;
}

// Reads the argument `key` of a command: "invalid args `{key}` for command
// `{command}`: {reason}", with "command {command} missing required key {key}"
// as the reason when the argument is absent.
template <typename T>
Result<T> from_command(std::string_view command, std::string_view key, const bj::object& args);

Error invalid_args(std::string_view command, std::string_view key, std::string_view reason);
Error missing_arg(std::string_view command, std::string_view key);

template <typename T>
Result<T> from_command(std::string_view command, std::string_view key, const bj::object& args) {
  const bj::value* v = find(args, key);
  if (!v) return fail(missing_arg(command, key));
  T value{};
  auto r = read_value(to_node(*v), value);
  if (!r) return fail(invalid_args(command, key, r.error().message));
  return value;
}

// An optional argument: absent or null gives none.
template <typename T>
Result<std::optional<T>> optional_arg(std::string_view command, std::string_view key,
                                      const bj::object& args) {
  const bj::value* v = find(args, key);
  if (!v || v->is_null()) return std::optional<T>{};
  T value{};
  auto r = read_value(to_node(*v), value);
  if (!r) return fail(invalid_args(command, key, r.error().message));
  return std::optional<T>(std::move(value));
}

}  // namespace vantrel::json
