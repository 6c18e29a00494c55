/*
 * Checks that a start time with any offset is rewritten as UTC text, and that input without a full
 * time and offset is refused with one fixed message.
 */
#include "lib/request_log_bound.hpp"

#include <gtest/gtest.h>

namespace vantrel::lib {
namespace {

TEST(RequestLogBound, AnyOffsetBecomesTheStoredUtcForm) {
  struct Case {
    const char* since;
    const char* bound;  // nullptr: refused
  };
  // For example, 23:30:00.250 at -01:00 is 00:30:00.250 UTC on the next day. A fraction of zero
  // disappears, while others keep their digits.
  const Case cases[] = {
      {"2026-01-31T08:00:00+08:00", "2026-01-31T00:00:00+00:00"},
      {"2026-01-31T00:00:00.000Z", "2026-01-31T00:00:00+00:00"},
      {"2026-01-31T00:00:00Z", "2026-01-31T00:00:00+00:00"},
      {"2026-01-30T23:30:00.250-01:00", "2026-01-31T00:30:00.250+00:00"},
      {"2026-01-31T00:00:00.123456+00:00", "2026-01-31T00:00:00.123456+00:00"},
      {"2026-01-31", nullptr},
      {"yesterday", nullptr},
      {"2026-01-31T00:00:00", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto bound = request_log_bound(c.since);
    if (c.bound) {
      ASSERT_TRUE(bound) << c.since;
      EXPECT_EQ(*bound, c.bound) << c.since;
    } else {
      ASSERT_FALSE(bound) << c.since;
      EXPECT_EQ(bound.error().message(), "Invalid start date") << c.since;
    }
  }
}

}  // namespace
}  // namespace vantrel::lib
