#pragma once
// The Retry-After of an upstream answer, in seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "resilience/http.hpp"

namespace vantrel::resilience {

// The first "retry-after" header as seconds: a plain decimal number (one
// leading "+" allowed) that fits 64 bits, or an RFC 2822 date, counted in
// whole seconds from `now` and at least 1. No value when the header is
// absent, holds anything but visible ASCII and tabs, or is neither form.
std::optional<std::uint64_t> retry_after(const Headers& headers,
                                         std::chrono::system_clock::time_point now);
std::optional<std::uint64_t> retry_after(const Headers& headers);

// An RFC 2822 date and time ("Wed, 21 Oct 2015 07:28:00 GMT", the day name
// optional, numeric or named zones), as an instant; none when malformed.
std::optional<std::chrono::system_clock::time_point> parse_rfc2822(std::string_view text);

}  // namespace vantrel::resilience
