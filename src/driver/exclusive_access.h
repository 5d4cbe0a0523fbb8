// Exclusive access: the flags in the high byte of the shared record's
// accessWord (VornAccessExclusive1, and VornAccessExclusive2 in the Osc
// family) and every rule about them.
//
// - Exclusive1Open and Exclusive2Open set their flag, or answer
//   ResultExclusiveHeld when it is set already; Exclusive1Close and
//   Exclusive2Close clear it, whoever set it (control/commands.cpp runs them
//   under the command lock through GetData and PutData).
// - While any flag is set, the operations whose frame checks the flags answer
//   ResultNotOpen: by the family's rule (ExclusiveRule), or to every caller.
// - PutData stores the caller's flags; StopDSP clears them.
// - While any flag is set the link supervisor neither checks nor reconnects,
//   and while the first is set a family with raw command mode has its control
//   thread relay commands raw (the worker threads read the flags themselves).
//
// Here in the driver's own folder because every export's call frame applies
// the check.
#pragma once

#include <cstdint>

#include "driver/family.h"
#include "vorn/vorn.h"

namespace vorn {

// How an operation's frame checks the flags.
enum class ExclusiveCheck {
  None,          // the operation ignores the exclusive-access flags
  FamilyRule,    // the family's rule: 4848 strict, Osc lets the holder pass
  AlwaysStrict,  // any flag refuses, in both families
};

// The flags of an access word (its high byte), 0 when none is set.
std::uint8_t ExclusiveFlags(std::uint16_t accessWord);
// Whether `flag` (VornAccessExclusive1 or VornAccessExclusive2) is set.
inline bool ExclusiveFlagSet(std::uint16_t accessWord, std::uint16_t flag) { return (accessWord & flag) != 0; }

// Whether the frame refuses an operation while the shared record's access
// word is `shared`; `caller` is the caller's record, or null when the
// operation takes none.
bool ExclusiveRefuses(ExclusiveCheck check, const Family& family, std::uint16_t shared, const DeviceData* caller);

// Whether Exclusive1Open or Exclusive2Open (`open`) of `flag` is refused: its
// flag is set already. Their Close twins are never refused.
bool ExclusiveChangeRefused(std::uint16_t accessWord, std::uint16_t flag, bool open);
// The access word once the open sets `flag` or the close clears it.
std::uint16_t AccessWordAfter(std::uint16_t accessWord, std::uint16_t flag, bool open);

// accessWord as PutData merges it: the caller's flags, and the device byte
// only while the stored word is non-zero.
std::uint16_t MergePutDataAccessWord(std::uint16_t stored, std::uint16_t caller);

// The access word with every flag cleared (StopDSP), as a mask to AND with.
inline constexpr std::uint16_t kWithoutExclusiveFlags = VornAccessDeviceByte;

}  // namespace vorn
