// The view's access token: 32 hex digits, new each time, compared whole.
#include "access_token.h"

#include <gtest/gtest.h>

namespace vornctl::view {
namespace {

TEST(AccessToken, IsThirtyTwoHexDigitsAndNewEachTime) {
  const std::string a = NewAccessToken(), b = NewAccessToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(AccessToken, OnlyTheSameTextMatches) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(SameToken(token, token));
  EXPECT_FALSE(SameToken(token, "0123456789abcdef0123456789abcdee"));
  EXPECT_FALSE(SameToken(token, "1123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(SameToken(token, token.substr(0, 31)));
  EXPECT_FALSE(SameToken(token, token + "0"));
  EXPECT_FALSE(SameToken(token, ""));
  EXPECT_FALSE(SameToken("", ""));
}

}  // namespace
}  // namespace vornctl::view
