/*
 * Converts between TOML text and JSON values in both directions. Reading lets toml++ parse the
 * whole text, then copies its node tree recursively into JSON values under a depth limit. Writing
 * walks the object with a writer that appends to one output string and keeps the keys leading to
 * the current place on a shared path, used for table headers and error messages alike. Inside both
 * recursions a failure is a private exception, which the two public functions catch and turn into
 * an error result.
 */
#include "ownership/toml_codec.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "common/utf8.hpp"
#include "ownership/toml_syntax.hpp"

namespace vantrel::ownership {

namespace bj = boost::json;

namespace {

// ---------------------------------------------------------------- reading

struct TooDeep {};

// Relies on the stream operators of toml++, which print dates and times in their TOML form.
template <typename T>
std::string text_of(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// `depth` counts the containers around this node. With `max_depth` 1 the document itself passes (0
// + 1), but a table or array inside it throws (1 + 1 > 1); scalars are not counted.
bj::value convert(const toml::node& node, std::size_t depth, std::size_t max_depth) {
  switch (node.type()) {
    case toml::node_type::table: {
      if (depth + 1 > max_depth) throw TooDeep{};
      bj::object out;
      for (const auto& [key, child] : *node.as_table()) {
        out.insert_or_assign(key.str(), convert(child, depth + 1, max_depth));
      }
      return out;
    }
    case toml::node_type::array: {
      if (depth + 1 > max_depth) throw TooDeep{};
      bj::array out;
      for (const auto& child : *node.as_array())
        out.push_back(convert(child, depth + 1, max_depth));
      return out;
    }
    case toml::node_type::string:
      return bj::string(node.as_string()->get());
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      // The null made here is a value the writer below refuses.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    // Dates and times become plain strings, so writing them again gives quoted text rather than
    // TOML dates.
    case toml::node_type::date:
      return bj::string(text_of(node.as_date()->get()));
    case toml::node_type::time:
      return bj::string(text_of(node.as_time()->get()));
    case toml::node_type::date_time:
      return bj::string(text_of(node.as_date_time()->get()));
    case toml::node_type::none:
      break;
  }
  return nullptr;
}

// ---------------------------------------------------------------- writing

struct CannotWrite {
  // Completes the message "cannot write TOML: ...", so it carries the place as well as the reason.
  std::string what;
};

// The empty key must be ruled out by itself, since all_of is true for an empty range; TOML allows
// it only in quotes.
bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Index parts such as "[2]" join without a dot, so {"a", "b", "[2]"} shows as `a.b[2]`. A bare key
// cannot contain "[", so it is never taken for an index.
std::string shown_path(const std::vector<std::string>& path) {
  if (path.empty()) return "the top level";
  std::string out = "`";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i && !path[i].starts_with('[')) out += '.';
    out += path[i];
  }
  return out + "`";
}

void basic_string(std::string& out, std::string_view s, const std::vector<std::string>& path) {
  if (!utf8::valid(s)) throw CannotWrite{"text that is not valid UTF-8 at " + shown_path(path)};
  out += toml_syntax::encode_string(s);
}

// An empty array is left out because a table array exists only through its [[...]] headers; it is
// written as "key = []" instead. One element that is not an object makes the whole array an inline
// value.
bool is_table_array(const bj::value& v) {
  const auto* array = v.if_array();
  return array && !array->empty() &&
         std::all_of(array->begin(), array->end(),
                     [](const bj::value& e) { return e.is_object(); });
}

// Members that become tables or arrays of tables rather than "key = value".
bool is_table_like(const bj::value& v) {
  return v.is_object() || is_table_array(v);
}

// Returns pointers into `object`, which must stay unchanged while they are in use. Sorting makes
// the output independent of the order in which members were inserted.
std::vector<const bj::key_value_pair*> sorted(const bj::object& object) {
  std::vector<const bj::key_value_pair*> members;
  for (const auto& kv : object) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return members;
}

// Each push onto `path` is matched by a pop once that member or element is written. An exception
// skips the pops and leaves `out` half written, so a writer and its path serve one document and
// are dropped on failure.
class Writer {
 public:
  std::string out;

  // The members of a table (the document at the top) and its subtables.
  void table(const bj::object& object, std::vector<std::string>& path, bool header,
             bool array_element) {
    bool has_values = std::any_of(object.begin(), object.end(),
                                  [](const auto& kv) { return !is_table_like(kv.value()); });
    // An array element needs its header even when empty, because the header is what creates the
    // element. A table holding only tables is implied by theirs: {"a":{"b":{"c":1}}} gives just
    // "[a.b]" and "c = 1".
    if (array_element || (header && (has_values || object.empty()))) {
      if (!out.empty()) out += '\n';
      out += array_element ? "[[" : "[";
      out += header_text(path);
      out += array_element ? "]]\n" : "]\n";
    }
    auto members = sorted(object);
    // Plain values must come before any subtable: a "key = value" line belongs to the last header
    // above it, so a later one would land in the subtable.
    for (const auto* kv : members) {
      if (is_table_like(kv->value())) continue;
      path.push_back(key_text(kv->key()));
      out += path.back();
      out += " = ";
      value(kv->value(), path, true);
      out += '\n';
      path.pop_back();
    }
    for (const auto* kv : members) {
      const bj::value& v = kv->value();
      if (!is_table_like(v)) continue;
      path.push_back(key_text(kv->key()));
      if (v.is_object()) {
        table(v.get_object(), path, true, false);
      } else {
        // Every element repeats the same [[...]] header, and its subtables attach to the latest
        // element, so the path needs no index here.
        for (const auto& element : v.get_array()) table(element.get_object(), path, true, true);
      }
      path.pop_back();
    }
  }

 private:
  static std::string key_text(bj::string_view key) {
    std::string out;
    if (is_bare_key(key)) {
      out.assign(key.data(), key.size());
    } else {
      basic_string(out, key, {});
    }
    return out;
  }

  // Sees only key texts: index parts are pushed inside `value`, which never calls `table`.
  static std::string header_text(const std::vector<std::string>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out += '.';
      out += path[i];
    }
    return out;
  }

  // A value after "key = " (`multiline`: arrays of two or more elements one
  // element to a line) or inside an inline array or table.
  void value(const bj::value& v, std::vector<std::string>& path, bool multiline) {
    switch (v.kind()) {
      case bj::kind::null:
        throw CannotWrite{"TOML cannot hold null (at " + shown_path(path) + ")"};
      case bj::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        break;
      case bj::kind::int64:
        out += std::to_string(v.get_int64());
        break;
      case bj::kind::uint64:
        // TOML integers are signed 64-bit: 9223372036854775807 is written, 9223372036854775808 is
        // refused.
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw CannotWrite{"TOML cannot hold the integer " + std::to_string(v.get_uint64()) +
                            " (at " + shown_path(path) + ")"};
        }
        out += std::to_string(v.get_uint64());
        break;
      case bj::kind::double_: {
        double d = v.get_double();
        if (std::isnan(d)) {
          out += "nan";
        } else if (std::isinf(d)) {
          out += d > 0 ? "inf" : "-inf";
        } else {
          json::write_double(out, d);
        }
        break;
      }
      case bj::kind::string:
        basic_string(out, v.get_string(), path);
        break;
      case bj::kind::array: {
        const auto& array = v.get_array();
        // Only an array directly after "key = " is spread out; the nested calls pass false, so
        // inner arrays stay on one line. [1, 2] becomes "[", "    1,", "    2," and "]" on four
        // lines, while [1] stays "[1]".
        const bool one_per_line = multiline && array.size() >= 2;
        out += '[';
        for (std::size_t i = 0; i < array.size(); ++i) {
          path.push_back(fmt::format("[{}]", i));
          if (one_per_line) {
            out += "\n    ";
          } else if (i) {
            out += ", ";
          }
          value(array[i], path, false);
          if (one_per_line) out += ',';
          path.pop_back();
        }
        out += one_per_line ? "\n]" : "]";
        break;
      }
      case bj::kind::object: {
        const auto& object = v.get_object();
        if (object.empty()) {
          out += "{}";
          break;
        }
        out += "{ ";
        bool first = true;
        for (const auto* kv : sorted(object)) {
          // The comma goes before each member but the first, since TOML 1.0 allows no trailing
          // comma in an inline table, unlike in an array.
          if (!first) out += ", ";
          first = false;
          path.push_back(key_text(kv->key()));
          out += path.back();
          out += " = ";
          value(kv->value(), path, false);
          path.pop_back();
        }
        out += " }";
        break;
      }
    }
  }
};

}  // namespace

Result<bj::value> parse_toml(std::string_view text, std::size_t max_depth) {
  try {
#if TOML_EXCEPTIONS
    toml::table document = toml::parse(text);
#else
    // Built without exceptions, toml++ returns a result that must be checked before its table is
    // taken; both builds give the same message.
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
      const auto& error = parsed.error();
      return failf("invalid TOML at line {}, column {}: {}", error.source().begin.line,
                   error.source().begin.column, error.description());
    }
    toml::table document = std::move(parsed).table();
#endif
    // The conversion copies every string, so the returned value does not depend on `document`.
    return convert(document, 0, max_depth);
#if TOML_EXCEPTIONS
  } catch (const toml::parse_error& error) {
    return failf("invalid TOML at line {}, column {}: {}", error.source().begin.line,
                 error.source().begin.column, error.description());
#endif
  } catch (const TooDeep&) {
    return failf("invalid TOML: nesting deeper than {} levels", max_depth);
  }
}

Result<std::string> write_toml(const bj::value& value) {
  const auto* object = value.if_object();
  if (!object) return fail("cannot write TOML: the document must be a table");
  try {
    Writer writer;
    std::vector<std::string> path;
    // The top level has no name, so it gets no header and starts with an empty path.
    writer.table(*object, path, false, false);
    // A member of a local object is not moved by a plain return, so the move saves copying the
    // whole text.
    return std::move(writer.out);
  } catch (const CannotWrite& e) {
    return failf("cannot write TOML: {}", e.what);
  }
}

}  // namespace vantrel::ownership
