/*
 * Defines the constant description of each family and derives a device's channel layout from its
 * family and input count. The header's extern declarations give these const objects external
 * linkage, so other sources can refer to them. Their initialisers are all constants, which makes
 * them ready before any dynamic initialisation runs.
 */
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
    .outputPassClosesLinkFirst = true,
    .rawCommandMode = false,
    .channelLayoutRule = ChannelLayoutRule::PairedUpToEight,
    .adcChannelsMax = 16,
    .dacChannelsMax = 2,
    .configuredChannelEntries = 16,
    .replySetsSamplesPerPacket = true,
    .replyCarriesAdcCodeB = false,
    .requestCarriesDigitalInputs = false,
};

const Family kFamilyOsc{
    .id = FamilyId::Osc,
    .objectPrefix = L"VornOsc",
    .versionText = "Driver BTH for QLV 705 Osc version 4.0.11 ",
    .classOfDevice = 0x884000,
    .exclusiveRule = ExclusiveRule::HolderMayPass,
    .packetsPerBlockLimit = 8,
    .hasLinkSupervisor = false,
    .outputPassClosesLinkFirst = false,
    .rawCommandMode = true,
    .channelLayoutRule = ChannelLayoutRule::AlwaysDirect,
    .adcChannelsMax = 2,
    .dacChannelsMax = 1,
    .configuredChannelEntries = 32,
    .replySetsSamplesPerPacket = false,
    .replyCarriesAdcCodeB = true,
    .requestCarriesDigitalInputs = true,
};

// Any id other than Osc gets the 4848 description.
const Family& FamilyOf(FamilyId id) { return id == FamilyId::Osc ? kFamilyOsc : kFamily4848; }

ChannelLayout ChannelLayoutOf(const Family& family, std::uint16_t adcChannelTotal) {
  constexpr std::uint16_t kPairedChannelsMax = 8;
  // With 8 inputs a 4848 device is paired, channel 7 taking slots 14 and 15; with 9 it is direct.
  if (family.channelLayoutRule == ChannelLayoutRule::PairedUpToEight && adcChannelTotal <= kPairedChannelsMax) {
    return ChannelLayout::Paired;
  }
  return ChannelLayout::Direct;
}

}  // namespace vorn
