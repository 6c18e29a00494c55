#pragma once
// JSON that another module has already written with its own record writer
// (a circuit status, an agent status). Records that only carry such values
// through, like the dashboard snapshot, hold them as text and write them
// unchanged.

#include <string>

#include "common/json.hpp"

namespace vantrel::lib {

struct RawJson {
  std::string text;  // one compact JSON value

  bool operator==(const RawJson&) const = default;
};

inline void write_value(json::Out& out, const RawJson& value) {
  out.raw(value.text);
}

}  // namespace vantrel::lib
