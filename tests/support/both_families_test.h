// The fixture of the tests that use both families in one process: each test
// starts from fresh tables of both, and reaches either table.
#pragma once

#include <gtest/gtest.h>

#include "driver/device_table.h"
#include "test_seam.h"

namespace vorn::testing {

class BothFamiliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SeamReset(FamilyId::Adc4848);
    SeamReset(FamilyId::Osc);
  }
  DeviceTable& table4848() { return TableOf(FamilyId::Adc4848); }
  DeviceTable& tableOsc() { return TableOf(FamilyId::Osc); }
};

}  // namespace vorn::testing
