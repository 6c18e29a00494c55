#include "common/headers.hpp"

#include <gtest/gtest.h>

namespace vantrel::http {
namespace {

std::vector<HeaderField> fields(const Headers& h) { return {h.begin(), h.end()}; }

TEST(Headers, LookUpIgnoresCaseAndReturnsTheFirstOfRepeatedNames) {
  Headers h{{"Accept", "a"}, {"X-Id", "1"}, {"accept", "b"}};
  ASSERT_NE(h.find("ACCEPT"), nullptr);
  EXPECT_EQ(*h.find("ACCEPT"), "a");
  EXPECT_EQ(h.get("x-id"), "1");
  EXPECT_EQ(h.get("x-i"), std::nullopt);
  EXPECT_FALSE(h.contains("Accept-Encoding"));
}

TEST(Headers, SetReplacesEveryFieldOfTheNameAtTheFirstOnesPlace) {
  Headers h{{"accept", "a"}, {"X-Id", "1"}, {"ACCEPT", "b"}};
  h.set("Accept", "c");
  EXPECT_EQ(fields(h), (std::vector<HeaderField>{{"Accept", "c"}, {"X-Id", "1"}}));
  h.set("New", "n");
  EXPECT_EQ(fields(h).back(), (HeaderField{"New", "n"}));
  h.remove("x-id");
  h.remove("absent");
  EXPECT_EQ(fields(h), (std::vector<HeaderField>{{"Accept", "c"}, {"New", "n"}}));
}

}  // namespace
}  // namespace vantrel::http
