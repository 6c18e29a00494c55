#include "resilience/retry_after.hpp"

#include <gtest/gtest.h>

namespace vantrel::resilience {
namespace {

using namespace std::chrono_literals;

// 2015-10-21T07:28:00Z, a Wednesday.
const auto kNow = std::chrono::system_clock::time_point(1445412480s);

std::optional<std::uint64_t> of(std::string value) {
  return retry_after({{"Retry-After", std::move(value)}}, kNow);
}

TEST(RetryAfter, Table) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {"0", 0},
      {"99999", 99999},
      {"+30", 30},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // too large: tried as a date
      {"++30", std::nullopt},
      {"-5", std::nullopt},
      {"30 ", std::nullopt},
      {" 30", std::nullopt},
      {"3.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:30:00 GMT", 120},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1},  // now: at least 1
      {"Tue, 20 Oct 2015 07:28:00 GMT", 1},  // past
      {"Wed, 21 Oct 2015 07:28:30.5 GMT", std::nullopt},
      {"21 Oct 2015 07:29:00 +0000", 60},  // day name optional
      {"Wed, 21 Oct 2015 09:29:00 +0200", 60},
      {"Wed, 21 Oct 2015 03:29:00 EDT", 60},
      {"wed, 21 oct 2015 07:29:00 gmt", 60},
      {"Wed, 21 Oct 2015 07:29 GMT", 60},  // seconds optional
      {"Wed,\t21 Oct 2015 07:29:00 GMT", 60},
      {"Thu, 21 Oct 2015 07:29:00 GMT", std::nullopt},  // wrong day name
      {"Wed, 32 Oct 2015 07:29:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:29:00", std::nullopt},          // no zone
      {"Wednesday, 21-Oct-15 07:29:00 GMT", std::nullopt},  // RFC 850 form
      {"Wed Oct 21 07:29:00 2015", std::nullopt},           // asctime form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(of(c.value), c.seconds) << "[" << c.value << "]";
  }
}

TEST(RetryAfter, HeaderLookup) {
  EXPECT_EQ(retry_after({}, kNow), std::nullopt);
  EXPECT_EQ(retry_after({{"content-type", "x"}, {"RETRY-AFTER", "7"}, {"retry-after", "9"}}, kNow),
            7u);
  EXPECT_EQ(of("1\x7f"), std::nullopt);
  EXPECT_EQ(of("\xc3\xa9"), std::nullopt);
  EXPECT_EQ(of("1\n"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::resilience
