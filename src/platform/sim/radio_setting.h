// VORN_BTH_SIM: the directory of the simulated radio. The rule is the same on
// every OS; each radio host reads the setting its own way (and with its own
// longest path) and hands the text here.
#pragma once

#include <cstddef>

namespace vorn::platform::sim {

template <class Char, std::size_t Capacity>
struct RadioSetting {
  bool selected = false;  // the simulated radio replaces the OS's Bluetooth
  bool usable = false;    // false when the path is too long to use
  Char directory[Capacity] = {};
};

// The setting for a value of `length` characters (no value: length 0). Any
// value that is set and not empty selects the simulated radio, so a path too
// long to use still keeps the OS's Bluetooth out: the radio then has no
// directory, and so does not exist. The characters are read only when they
// fit with their terminator.
template <class Char, std::size_t Capacity>
RadioSetting<Char, Capacity> CheckRadioSetting(const Char* value, std::size_t length) {
  RadioSetting<Char, Capacity> setting;
  setting.selected = length > 0;
  setting.usable = setting.selected && length < Capacity;
  if (!setting.usable) return setting;
  for (std::size_t i = 0; i < length; ++i) setting.directory[i] = value[i];
  return setting;
}

}  // namespace vorn::platform::sim
