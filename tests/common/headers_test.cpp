/*
 * Checks that header names match whatever their letter case while the fields keep their order, and
 * that the token predicates accept exactly the permitted bytes. Changes are judged by comparing
 * the whole field list, so a leftover duplicate fails as surely as a wrong value.
 */
#include "common/headers.hpp"

#include <gtest/gtest.h>

#include "common/http_token.hpp"

namespace vantrel::http {
namespace {

std::vector<HeaderField> fields(const Headers& h) {
  return {h.begin(), h.end()};
}

TEST(Headers, LookUpIgnoresCaseAndReturnsTheFirstOfRepeatedNames) {
  Headers h{{"Accept", "a"}, {"X-Id", "1"}, {"accept", "b"}};
  ASSERT_NE(h.find("ACCEPT"), nullptr);
  EXPECT_EQ(*h.find("ACCEPT"), "a");
  EXPECT_EQ(h.get("x-id"), "1");
  // "x-i" is a prefix of the stored "X-Id": comparing without checking lengths would match it.
  EXPECT_EQ(h.get("x-i"), std::nullopt);
  EXPECT_FALSE(h.contains("Accept-Encoding"));
}

TEST(Headers, SetReplacesEveryFieldOfTheNameAtTheFirstOnesPlace) {
  Headers h{{"accept", "a"}, {"X-Id", "1"}, {"ACCEPT", "b"}};
  // The new spelling takes the first field's place, and the later "ACCEPT" goes.
  h.set("Accept", "c");
  EXPECT_EQ(fields(h), (std::vector<HeaderField>{{"Accept", "c"}, {"X-Id", "1"}}));
  h.set("New", "n");
  EXPECT_EQ(fields(h).back(), (HeaderField{"New", "n"}));
  h.remove("x-id");
  h.remove("absent");
  EXPECT_EQ(fields(h), (std::vector<HeaderField>{{"Accept", "c"}, {"New", "n"}}));
}

// Token characters are exactly RFC 9110's tchar: every byte is checked.
TEST(HttpToken, TokenCharactersAreLettersDigitsAndTheFifteenMarks) {
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    // From 128 up the result is negative where char is signed.
    const char c = static_cast<char>(b);
    const bool expected = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                          (b >= '0' && b <= '9') || marks.find(c) != std::string_view::npos;
    EXPECT_EQ(is_tchar(c), expected) << b;
  }
  EXPECT_TRUE(is_token("x-vantrel-request-id"));
  EXPECT_FALSE(is_token(""));
  EXPECT_FALSE(is_token("content type"));
  EXPECT_FALSE(is_token("name:"));
}

}  // namespace
}  // namespace vantrel::http
