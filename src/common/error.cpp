/*
 * Joins an error's lines walking backwards, so the cause, stored first, reads last.
 */
#include "common/error.hpp"

namespace vantrel {

std::string Error::chain() const {
  std::string out;
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace vantrel
