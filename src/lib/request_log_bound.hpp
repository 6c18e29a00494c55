#pragma once
// The lower bound of a request-log listing: any RFC 3339 date-time with an
// offset, brought to the one form the stored `created_at` values use (UTC,
// "+00:00", fractional digits only as far as needed), so that the database
// can compare them as text.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vantrel::lib {

// "Invalid start date" unless `since` is a date-time with a time-zone offset.
[[nodiscard]] Result<std::string> request_log_bound(std::string_view since);

}  // namespace vantrel::lib
