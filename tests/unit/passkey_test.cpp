// The passkey setting: exactly four decimal digits, else the default.
#include <gtest/gtest.h>

#include "link/passkey.h"

namespace vorn {
namespace {

TEST(Passkey, OnlyFourDecimalDigitsAreAPasskey) {
  struct Case {
    const char* text;
    bool wellFormed;
  };
  const Case cases[] = {{"0000", true},  {"2468", true},  {"9999", true},   {nullptr, false},
                        {"", false},     {"123", false},  {"12345", false}, {"12a4", false},
                        {" 123", false}, {"123 ", false}, {"+123", false},  {"١٢٣٤", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsWellFormedPasskey(c.text), c.wellFormed) << (c.text ? c.text : "(unset)");
  }
}

TEST(Passkey, TheDefaultStandsWithoutASetting) {
  // The test processes run without VORN_PASSKEY.
  EXPECT_STREQ(PairingPasskey(), L"7193");
}

}  // namespace
}  // namespace vorn
