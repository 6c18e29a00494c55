/*
 * Checks RFC 3339 times in both directions, the form and uniqueness of generated identifiers, and
 * a SHA-256 digest against a known value. The fork test needs a set order: identifiers are drawn
 * before the fork, then once in each process, and the child's comes back through a pipe.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "common/crypto.hpp"
#include "common/time.hpp"

namespace vantrel {
namespace {

TEST(Rfc3339, FractionOnlyWhenNonZeroIn3_6Or9Digits) {
  using namespace std::chrono;
  const time::TimePoint base = sys_days{2026y / 1 / 2} + hours{3} + minutes{4} + seconds{5};
  EXPECT_EQ(time::format_rfc3339(base), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(time::format_rfc3339(base + milliseconds{120}), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(time::format_rfc3339(base + microseconds{1}), "2026-01-02T03:04:05.000001+00:00");
  EXPECT_EQ(time::format_rfc3339(base + nanoseconds{7}), "2026-01-02T03:04:05.000000007+00:00");
  EXPECT_EQ(time::format_rfc3339(sys_days{1999y / 12 / 31} + hours{23} + minutes{59} + seconds{59} +
                                 nanoseconds{999'999'999}),
            "1999-12-31T23:59:59.999999999+00:00");
}

TEST(Rfc3339, ParsesAnyOffsetIntoUtc) {
  auto t = time::parse_rfc3339("2026-01-02T05:04:05.5+02:00");
  ASSERT_TRUE(t);
  // The offset is subtracted, so 05:04:05 at +02:00 becomes 03:04:05, and ".5" is written back
  // with three digits.
  EXPECT_EQ(time::format_rfc3339(*t), "2026-01-02T03:04:05.500+00:00");
  EXPECT_TRUE(time::parse_rfc3339("2026-01-02T03:04:05Z"));
  // Among these are a missing offset, an offset without its colon, month 13 and a point with no
  // digits after it.
  for (const char* bad : {"2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05", "x",
                          "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05.Z"}) {
    EXPECT_FALSE(time::parse_rfc3339(bad)) << bad;
  }
}

TEST(Crypto, UuidV4Form) {
  // The fixed 4 is the version, and the 8, 9, a or b after the next hyphen holds the variant bits.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int k = 0; k < 100; ++k) {
    auto id = crypto::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(crypto::uuid_v4_simple().size(), 32u);
}

// Identifiers come from a per-thread buffer of random bytes: a forked child
// must not repeat what its parent hands out next.
TEST(Crypto, ForkedChildMakesOtherIdentifiersThanItsParent) {
  // Without this call each process would first fill its buffer after the fork, and the test would
  // pass without trying the inherited one.
  crypto::uuid_v4();  // the buffer is filled
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not carry on into the remaining tests.
  if (child == 0) {
    const std::string id = crypto::uuid_v4();
    const bool written =
        ::write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::string parents = crypto::uuid_v4();
  char buffer[64] = {};
  // The parent has closed its own write end, so a child that ends without writing gives 0 here
  // instead of blocking the read.
  const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(buffer, 36), parents);
}

TEST(Crypto, Sha256Hex) {
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vantrel
