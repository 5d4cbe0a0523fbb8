#include "device_profile.h"

#include <cstdio>

namespace vorn::devsim {

namespace {

// The 24-bit class of device of the family.
std::uint32_t FamilyClass(Family family) { return family == Family::Adc4848 ? 0x882000 : 0x884000; }

}  // namespace

DeviceProfile FamilyDefaults(Family family) {
  DeviceProfile p;
  p.family = family;
  p.classOfDevice = FamilyClass(family);
  // A full device of each family: 16 inputs and 2 outputs, or an
  // oscilloscope's 2 inputs and 1 output.
  p.inputChannels = family == Family::Adc4848 ? 16 : 2;
  p.outputChannels = family == Family::Adc4848 ? 2 : 1;
  return p;
}

const char* FamilyName(Family family) { return family == Family::Adc4848 ? "4848" : "osc"; }

std::string AddressText(std::uint64_t address) {
  char text[13];
  std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(address & 0xFFFFFFFFFFFFULL));
  return text;
}

}  // namespace vorn::devsim
