/*
 * Renders a JSON value as indented text by recursive descent. Each call of the writer appends to
 * the same string and passes a greater depth to its children, while scalars and empty containers
 * go to the shared compact writer, which ends the recursion.
 */
#include "provider_test/pretty_json.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <vector>

#include "common/json.hpp"

namespace vantrel::provider_test {
namespace bj = boost::json;
namespace {

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write(std::string& out, const bj::value& value, int depth) {
  if (const auto* object = value.if_object(); object && !object->empty()) {
    std::vector<const bj::key_value_pair*> members;
    for (const auto& member : *object) members.push_back(&member);
    // Sorting pointers leaves the const object untouched and copies no member. Keys compare as
    // text, so "10" comes before "9".
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      newline(out, depth + 1);
      json::write_string(out, members[i]->key());
      out += ": ";
      write(out, members[i]->value(), depth + 1);
    }
    // The closing brace belongs to the line that opened the object, hence this depth and not the
    // members' depth + 1.
    newline(out, depth);
    out += '}';
  } else if (const auto* array = value.if_array(); array && !array->empty()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i) out += ',';
      newline(out, depth + 1);
      write(out, (*array)[i], depth + 1);
    }
    newline(out, depth);
    out += ']';
  } else {
    // Scalars and empty containers read the same in either form.
    json::write_to(out, value);
  }
}

}  // namespace

std::string pretty_json(const bj::value& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace vantrel::provider_test
