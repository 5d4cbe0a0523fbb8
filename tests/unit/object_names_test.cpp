// The names of a device's named objects: family prefix, object part, slot.
#include <gtest/gtest.h>

#include <string>

#include "driver/device_table.h"

namespace vorn {
namespace {

// The family is held by reference, so a row uses the same family object that NameOf receives.
struct NameCase {
  const Family& family;
  ObjectKind kind;
  int slot;
  const wchar_t* expected;
};

TEST(ObjectNames, EveryObjectOfBothFamilies) {
  const NameCase cases[] = {
      {kFamily4848, ObjectKind::CommandLock, 0, L"Vorn4848EventCommand0"},
      {kFamily4848, ObjectKind::DataLock, 3, L"Vorn4848EventData3"},
      {kFamily4848, ObjectKind::ThreadSignal, 9, L"Vorn4848EventThread9"},
      {kFamily4848, ObjectKind::CommandMapping, 1, L"Vorn4848_Command1"},
      {kFamily4848, ObjectKind::AdcMapping, 0, L"Vorn4848_BufADC0"},
      {kFamily4848, ObjectKind::DacMapping, 7, L"Vorn4848_BufDAC7"},
      {kFamilyOsc, ObjectKind::CommandLock, 2, L"VornOscEventCommand2"},
      {kFamilyOsc, ObjectKind::DataLock, 0, L"VornOscEventData0"},
      {kFamilyOsc, ObjectKind::ThreadSignal, 4, L"VornOscEventThread4"},
      {kFamilyOsc, ObjectKind::CommandMapping, 5, L"VornOsc_Command5"},
      {kFamilyOsc, ObjectKind::AdcMapping, 0, L"VornOsc_BufADC0"},
      {kFamilyOsc, ObjectKind::DacMapping, 8, L"VornOsc_BufDAC8"},
      {kFamily4848, ObjectKind::OpenMarkX86, 0, L"Vorn4848EventX86Open0"},
      {kFamily4848, ObjectKind::OpenMarkX64, 6, L"Vorn4848EventX64Open6"},
      {kFamilyOsc, ObjectKind::OpenMarkX86, 9, L"VornOscEventX86Open9"},
      {kFamilyOsc, ObjectKind::OpenMarkX64, 2, L"VornOscEventX64Open2"},
      {kFamily4848, ObjectKind::OpenLockHolder, 0, L"Vorn4848_OpenHolder0"},
      {kFamilyOsc, ObjectKind::OpenLockHolder, 9, L"VornOsc_OpenHolder9"},
      {kFamily4848, ObjectKind::JournalMapping, 3, L"Vorn4848_Journal3"},
      {kFamilyOsc, ObjectKind::JournalMapping, 0, L"VornOsc_Journal0"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(std::wstring(NameOf(c.family, c.kind, c.slot).text), std::wstring(c.expected));
  }
}

}  // namespace
}  // namespace vorn
