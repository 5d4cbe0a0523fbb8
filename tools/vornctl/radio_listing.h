// What vornctl shows of the devices in range beside what the library tells:
// their addresses, classes of device and names. The exports name no
// address, so vornctl lists the simulated radio (VORN_BTH_SIM) itself, by
// the rules the library's discovery follows there: the device files in
// ascending address order, those of the family's class assigned to slots
// 0, 1, ... On a real radio nothing is listed (the tables then show "-").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "family_api.h"

namespace vornctl {

struct RadioDevice {
  std::uint64_t address = 0;
  std::uint32_t classOfDevice = 0;
  std::string name;
};

// The devices of the family's class on the simulated radio, in slot order
// (at most ten); nothing when there is no simulated radio to list.
std::optional<std::vector<RadioDevice>> ListFamilyDevices(const FamilyApi& api);

// The address of the device discovery assigns to slot `number`, as
// "00:A0:B0:C0:D0:E1"; empty when it cannot be told.
std::string SlotAddress(const FamilyApi& api, int number);

// "00:A0:B0:C0:D0:E1" from a 48-bit address or from its 12 hex digits.
std::string FormatAddress(std::uint64_t address);
std::string FormatAddress(const std::string& digits);

// The family's class of device: 0x882000 (4848) or 0x884000 (Osc).
std::uint32_t FamilyClass(const FamilyApi& api);

}  // namespace vornctl
