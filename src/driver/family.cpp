#include "driver/family.h"

namespace vorn {

const Family kFamily4848{
    .id = FamilyId::Adc4848,
    .objectPrefix = L"Vorn4848",
    .versionText = "Driver BTH for ADC 4848 version 4.0.11 ",
    .classOfDevice = 0x882000,
    .exclusiveRule = ExclusiveRule::Strict,
    .packetsPerBlockLimit = 16,
    .hasLinkSupervisor = true,
};

const Family kFamilyOsc{
    .id = FamilyId::Osc,
    .objectPrefix = L"VornOsc",
    .versionText = "Driver BTH for QLV 705 Osc version 4.0.11 ",
    .classOfDevice = 0x884000,
    .exclusiveRule = ExclusiveRule::HolderMayPass,
    .packetsPerBlockLimit = 8,
    .hasLinkSupervisor = false,
};

const Family& FamilyOf(FamilyId id) { return id == FamilyId::Osc ? kFamilyOsc : kFamily4848; }

}  // namespace vorn
