/*
 * Works out, purely from the access words passed in, whether an operation is refused and what the
 * next word is; storing the result is left to the caller.
 */
#include "driver/exclusive_access.h"

namespace vorn {

std::uint8_t ExclusiveFlags(std::uint16_t accessWord) { return static_cast<std::uint8_t>(accessWord >> 8); }

bool ExclusiveRefuses(ExclusiveCheck check, const Family& family, std::uint16_t shared, const DeviceData* caller) {
  if (check == ExclusiveCheck::None) return false;
  const std::uint8_t held = ExclusiveFlags(shared);
  if (held == 0) return false;
  const bool holderMayPass =
      check == ExclusiveCheck::FamilyRule && family.exclusiveRule == ExclusiveRule::HolderMayPass;
  // The whole flag byte must match: with 3 held, a caller carrying 1 is refused even where the
  // holder may pass.
  return !(holderMayPass && caller != nullptr && ExclusiveFlags(caller->accessWord) == held);
}

bool ExclusiveChangeRefused(std::uint16_t accessWord, std::uint16_t flag, bool open) {
  return open && (accessWord & flag) != 0;
}

std::uint16_t AccessWordAfter(std::uint16_t accessWord, std::uint16_t flag, bool open) {
  return static_cast<std::uint16_t>(open ? accessWord | flag : accessWord & ~flag);
}

std::uint16_t MergePutDataAccessWord(std::uint16_t stored, std::uint16_t caller) {
  const std::uint16_t flags = caller & VornAccessExclusiveFlags;
  if (stored == 0) return flags;
  // A caller word of 0 therefore clears the flags but keeps the stored device byte.
  const std::uint16_t deviceByte = caller != 0 ? (caller & VornAccessDeviceByte) : (stored & VornAccessDeviceByte);
  return flags | deviceByte;
}

}  // namespace vorn
