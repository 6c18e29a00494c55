/*
 * Parses the given instant and formats it again, so different spellings of one instant compare
 * equal as text.
 */
#include "lib/request_log_bound.hpp"

#include "common/time.hpp"

namespace vantrel::lib {

Result<std::string> request_log_bound(std::string_view since) {
  auto instant = time::parse_rfc3339(since);
  if (!instant) return fail("Invalid start date");
  return time::format_rfc3339(*instant);
}

}  // namespace vantrel::lib
