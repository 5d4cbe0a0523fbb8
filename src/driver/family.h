// The constant description of each family: everything in which the 4848 and
// the Osc families differ is data here, read by the one driver that serves
// both.
#pragma once

#include <cstdint>

namespace vorn {

enum class FamilyId : int { Adc4848 = 0, Osc = 1 };

// How the exclusive-access flags gate the operations that check them.
enum class ExclusiveRule {
  Strict,         // any flag refuses every caller
  HolderMayPass,  // a caller whose record carries the same flags passes
};

struct Family {
  FamilyId id;
  const wchar_t* objectPrefix;  // "Vorn4848" / "VornOsc": prefix of the named objects
  const char* versionText;      // stored in driverVersionText
  std::uint32_t classOfDevice;  // 24-bit class of device of the family's devices
  ExclusiveRule exclusiveRule;
  std::uint16_t packetsPerBlockLimit;
  bool hasLinkSupervisor;  // the fourth worker thread: supervisor, or an empty one
};

extern const Family kFamily4848;
extern const Family kFamilyOsc;

const Family& FamilyOf(FamilyId id);

inline constexpr std::uint32_t kDriverVersion = 0x4000B;

}  // namespace vorn
