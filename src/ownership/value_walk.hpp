#pragma once
// Small walks over generic JSON values shared by the revert and the
// reference checks.

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vantrel::ownership::detail {

namespace bj = boost::json;

// The keys of an object in ascending byte order: objects keep insertion
// order, while what we decide from them must not depend on how a file
// happened to list its keys.
inline std::vector<std::string_view> sorted_keys(const bj::object& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const auto& member : object) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The value reached from `root` through object members named by `keys`;
// null when a member is missing or a step is not an object.
template <typename Keys>
const bj::value* member_at(const bj::value& root, const Keys& keys) {
  const bj::value* at = &root;
  for (std::string_view key : keys) {
    const bj::object* object = at->if_object();
    if (!object) return nullptr;
    at = object->if_contains(key);
    if (!at) return nullptr;
  }
  return at;
}

inline const bj::value* member_at(const bj::value& root,
                                  std::initializer_list<std::string_view> keys) {
  return member_at<std::initializer_list<std::string_view>>(root, keys);
}

}  // namespace vantrel::ownership::detail
