/*
 * Checks the gate in front of the local UI server: which Host and Origin values count as its own,
 * and which Authorization value carries the session token. Host and origin are judged against the
 * port passed in, and the token header is compared with a token from new_token.
 */
#include "shell/ui_access.hpp"

#include <gtest/gtest.h>

namespace vantrel::shell {
namespace {

TEST(UiAccess, OnlyTheServersOwnHostAndOrigin) {
  struct Case {
    const char* value;
    bool host;
    bool origin;
  };
  // The host must carry the exact port: 41000 and 410 rule out prefix matching on 4100. An origin
  // needs the http scheme and no trailing slash. Case is ignored in "LocalHost".
  const Case cases[] = {
      {"127.0.0.1:4100", true, false},
      {"localhost:4100", true, false},
      {"LocalHost:4100", true, false},
      {"http://127.0.0.1:4100", false, true},
      {"http://localhost:4100", false, true},
      {"127.0.0.1", false, false},
      {"127.0.0.1:41000", false, false},
      {"127.0.0.1:410", false, false},
      {"evil.example:4100", false, false},
      {"127.0.0.1.evil.example:4100", false, false},
      {"[::1]:4100", false, false},
      {"https://127.0.0.1:4100", false, false},
      {"http://evil.example", false, false},
      {"http://127.0.0.1:4100/", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_host(c.value, 4100), c.host) << c.value;
    EXPECT_EQ(is_own_origin(c.value, 4100), c.origin) << c.value;
  }
}

TEST(UiAccess, TokenIs256RandomBitsSentAsBearer) {
  const std::string token = new_token();
  // 64 hex digits of 4 bits each make 256 bits.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(new_token(), token);

  EXPECT_TRUE(has_token("Bearer " + token, token));
  EXPECT_FALSE(has_token(token, token));
  EXPECT_FALSE(has_token("bearer " + token, token));
  EXPECT_FALSE(has_token("Bearer " + token + "0", token));
  EXPECT_FALSE(has_token("Bearer " + token.substr(1), token));
  std::string other = token;
  // The replacement depends on the last digit, so the changed token is sure to differ.
  other.back() = other.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(has_token("Bearer " + other, token));
  // An empty token is refused even though the header matches it exactly.
  EXPECT_FALSE(has_token("Bearer ", ""));
  EXPECT_FALSE(has_token("", token));
}

}  // namespace
}  // namespace vantrel::shell
