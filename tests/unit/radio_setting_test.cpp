// The rule of the simulated radio's setting, as both radio hosts apply it to
// the text they read.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/radio_setting.h"

namespace vorn::platform::sim {
namespace {

constexpr std::size_t kCapacity = 8;  // room for 7 characters and the terminator

struct SettingCase {
  const char* value;  // null: not set
  std::size_t length;
  bool selected;
  bool usable;
  const char* directory;
};

TEST(RadioSetting, SelectsOnAnyValueAndUsesOnlyOneThatFits) {
  const SettingCase cases[] = {
      {nullptr, 0, false, false, ""},
      {"", 0, false, false, ""},
      {"/r", 2, true, true, "/r"},
      {"/radio7", 7, true, true, "/radio7"},
      {"/radio78", 8, true, false, ""},  // no room left for the terminator
      {"/radio/far/too/long", 19, true, false, ""},
  };
  for (const SettingCase& c : cases) {
    const auto setting = CheckRadioSetting<char, kCapacity>(c.value, c.length);
    const std::string value = c.value != nullptr ? c.value : "(unset)";
    EXPECT_EQ(setting.selected, c.selected) << value;
    EXPECT_EQ(setting.usable, c.usable) << value;
    EXPECT_STREQ(setting.directory, c.directory) << value;
  }
}

}  // namespace
}  // namespace vorn::platform::sim
