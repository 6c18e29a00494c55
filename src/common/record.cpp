/*
 * Turns JSON nodes into C++ values and words the failures. The scalar readers check a node's kind
 * and range and assign their target only on success, while `FieldSet::read` matches an object's
 * members to the bound fields and hands each value to its field's reader. The first failure ends
 * the reading and carries the position of the node it concerns. `with_position` adds that position
 * to the message, while `invalid_args` wraps a bare reason in the command and argument names.
 */
#include "common/record.hpp"

namespace vantrel::json {

ReadError read_error(const Node& at, std::string message) {
  return ReadError{std::move(message), at.line, at.column};
}

ReadError invalid_type(const Node& found, std::string_view expected) {
  return read_error(found, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

ReadError invalid_value(const Node& found, std::string_view expected) {
  return read_error(found,
                    fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

ReadResult read_value(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return std::unexpected(invalid_type(n, "a string"));
  out = n.s;
  return {};
}

ReadResult read_value(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) return std::unexpected(invalid_type(n, "a boolean"));
  out = n.b;
  return {};
}

ReadResult read_value(const Node& n, double& out) {
  switch (n.kind) {
    case Node::Kind::UInt:
      // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(n.u);
      return {};
    case Node::Kind::Int:
      out = static_cast<double>(n.i);
      return {};
    case Node::Kind::Float:
      // JSON text cannot hold them, but a generic value computed elsewhere
      // can; a stored document must never get one.
      if (!std::isfinite(n.f)) return std::unexpected(invalid_value(n, "a finite number"));
      out = n.f;
      return {};
    default:
      return std::unexpected(invalid_type(n, "f64"));
  }
}

ReadResult read_value(const Node& n, std::int64_t& out) {
  switch (n.kind) {
    case Node::Kind::Int:
      out = n.i;
      return {};
    case Node::Kind::UInt:
      // Compared before the cast, which would turn 9223372036854775808 into a negative number.
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(invalid_value(n, "i64"));
      }
      out = static_cast<std::int64_t>(n.u);
      return {};
    default:
      return std::unexpected(invalid_type(n, "i64"));
  }
}

ReadResult read_unsigned(const Node& n, std::uint64_t max, std::string_view name,
                         std::uint64_t& out) {
  switch (n.kind) {
    case Node::Kind::UInt:
      if (n.u > max) return std::unexpected(invalid_value(n, name));
      out = n.u;
      return {};
    // This kind holds negative integers, so -1 has a fitting type but a value out of range, like
    // 300 against a `max` of 255.
    case Node::Kind::Int:
      return std::unexpected(invalid_value(n, name));
    default:
      return std::unexpected(invalid_type(n, name));
  }
}

// Fields filled before a failure are not rolled back, so the caller must then drop the record. The
// `seen` flags are never cleared, so a set serves a single read.
ReadResult FieldSet::read(const Node& node) {
  if (node.kind != Node::Kind::Object) {
    return std::unexpected(invalid_type(node, fmt::format("struct {}", record_)));
  }
  for (const auto& [key, value] : node.members) {
    for (Field& f : fields_) {
      if (f.key != key) continue;
      if (f.seen)
        return std::unexpected(read_error(value, fmt::format("duplicate field `{}`", key)));
      f.seen = true;
      auto r = f.read(value);
      if (!r) return r;
      break;
    }
  }
  // Runs after the members, so a wrong type in a present member is reported before an absent
  // field.
  for (const Field& f : fields_) {
    if (f.required && !f.seen) {
      return std::unexpected(read_error(node, fmt::format("missing field `{}`", f.key)));
    }
  }
  return {};
}

std::string with_position(const ReadError& e) {
  // Lines counted from text start at 1; 0 marks a node built from a generic value.
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

Error invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return Error::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Error missing_arg(std::string_view command, std::string_view key) {
  return invalid_args(command, key,
                      fmt::format("command {} missing required key {}", command, key));
}

}  // namespace vantrel::json
