/*
 * Fills one table of library exports for each family and looks families up, by value or by name.
 */
#include "family_api.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace vornctl {

namespace {

// Each operation name becomes a designated initializer, so "Start" would give .Start =
// &VornStart_4848; the parameter lists go unused here.
#define VORNCTL_4848_ENTRY(operation, parameters, arguments) .operation = &Vorn##operation##_4848,
#define VORNCTL_OSC_ENTRY(operation, parameters, arguments) .operation = &Vorn##operation##_Osc,

// Initializers must follow the member order, so the three lists stand as in FamilyApi.
const FamilyApi k4848 = {.family = Family::Adc4848,
                         .name = "4848",
                         VORN_COMMON_OPERATIONS(VORNCTL_4848_ENTRY) VORN_DATA_ADDRESS_OPERATIONS(VORNCTL_4848_ENTRY)
                             VORN_JOURNAL_OPERATIONS(VORNCTL_4848_ENTRY)};

const FamilyApi kOsc = {.family = Family::Osc,
                        .name = "osc",
                        VORN_COMMON_OPERATIONS(VORNCTL_OSC_ENTRY) VORN_DATA_ADDRESS_OPERATIONS(VORNCTL_OSC_ENTRY)
                            VORN_JOURNAL_OPERATIONS(VORNCTL_OSC_ENTRY)};

#undef VORNCTL_4848_ENTRY
#undef VORNCTL_OSC_ENTRY

}  // namespace

const FamilyApi& ApiOf(Family family) { return family == Family::Adc4848 ? k4848 : kOsc; }

// Only the whole word matches: "OSC" gives Osc, "osc1" nothing.
std::optional<Family> FamilyFromName(std::string_view name) {
  std::string lower(name);
  // Going through unsigned char matters: std::tolower is undefined for negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "4848") return Family::Adc4848;
  if (lower == "osc") return Family::Osc;
  return std::nullopt;
}

}  // namespace vornctl
