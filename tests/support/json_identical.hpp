#pragma once
// Whether two JSON values are the same in every respect a reader can get
// wrong: kinds at every level (int64, uint64 and double kept apart), doubles
// bit for bit (so -0.0 is not 0.0), string bytes, array items, and object
// members with their keys in the same order. Header only: the fuzz targets
// use it too.

#include <bit>
#include <boost/json/value.hpp>
#include <cstdint>

namespace vantrel::testing {

inline bool identical(const boost::json::value& a, const boost::json::value& b) {
  namespace bj = boost::json;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null:
      return true;
    case bj::kind::bool_:
      return a.get_bool() == b.get_bool();
    case bj::kind::int64:
      return a.get_int64() == b.get_int64();
    case bj::kind::uint64:
      return a.get_uint64() == b.get_uint64();
    case bj::kind::double_:
      return std::bit_cast<std::uint64_t>(a.get_double()) ==
             std::bit_cast<std::uint64_t>(b.get_double());
    case bj::kind::string:
      return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !identical(i->value(), j->value())) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace vantrel::testing
