#pragma once
// UTC time in the stored RFC 3339 form: "2026-01-02T03:04:05.123+00:00",
// the fraction written with 3, 6 or 9 digits and only when it is not zero.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now();
std::string format_rfc3339(TimePoint t);
std::string now_rfc3339();
// Parses RFC 3339 with any offset ("Z", "+02:00", "-0530" is refused); none when malformed.
std::optional<TimePoint> parse_rfc3339(std::string_view text);
std::int64_t to_epoch_ms(TimePoint t);
std::int64_t now_epoch_ms();

}  // namespace vantrel::time
