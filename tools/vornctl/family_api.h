// The exports of one family as a table of function pointers, so every
// subcommand is written once and runs on either family. vornctl reaches the
// library through these public exports only, as any application does.
#pragma once

#include <vorn/vorn.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornctl {

enum class Family { Adc4848, Osc };

struct FamilyApi {
  Family family;
  const char* name;  // "4848" or "osc", as --family spells it
#define VORNCTL_EXPORT_MEMBER(operation, parameters, arguments) uint32_t(VORN_CALL* operation) parameters;
  VORN_COMMON_OPERATIONS(VORNCTL_EXPORT_MEMBER)
  VORN_DATA_ADDRESS_OPERATIONS(VORNCTL_EXPORT_MEMBER)
  VORN_JOURNAL_OPERATIONS(VORNCTL_EXPORT_MEMBER)
#undef VORNCTL_EXPORT_MEMBER
};

const FamilyApi& ApiOf(Family family);

// "4848" or "osc" (any case); nothing for another text.
std::optional<Family> FamilyFromName(std::string_view name);

}  // namespace vornctl
