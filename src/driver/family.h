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

// Where input channel k travels among the device's 32 input slots in the
// parameter image (masks, adcCodeA/adcCodeB) and in its resolution table.
enum class ChannelLayout {
  Direct,  // channel k is slot k
  Paired,  // channel k occupies slots 2k and 2k+1 and is answered from 2k+1
};

// Which layout a family's devices use, by their adcChannelTotal.
enum class ChannelLayoutRule {
  AlwaysDirect,
  PairedUpToEight,  // paired while adcChannelTotal is 8 or less, else direct
};

struct Family {
  FamilyId id;
  const wchar_t* objectPrefix;  // "Vorn4848" / "VornOsc": prefix of the named objects
  const char* versionText;      // stored in driverVersionText
  std::uint32_t classOfDevice;  // 24-bit class of device of the family's devices
  ExclusiveRule exclusiveRule;
  std::uint16_t packetsPerBlockLimit;
  bool hasLinkSupervisor;  // the fourth worker thread: supervisor, or an empty one
  // The output thread closes the link at the start of every later pass
  // before it looks at its stop request (and so on its way out too);
  // otherwise it looks first and leaves the link open when it ends.
  bool outputPassClosesLinkFirst;
  // While the first exclusive-access flag is set, the control thread relays
  // commands raw: sent without acknowledgement counting, answers read only
  // while a ReceiveCommand runs.
  bool rawCommandMode;

  // The parameter exchange and the first-connection defaults.
  ChannelLayoutRule channelLayoutRule;
  std::uint16_t adcChannelsMax;  // input channels a device can have; bits of adcChannelMask that count as enabled
  std::uint16_t dacChannelsMax;  // output channels likewise; also the dacCode/dacFactor entries PutInfo takes
  std::uint16_t configuredChannelEntries;  // entries of the per-channel codes and factors PutInfo takes
  bool replySetsSamplesPerPacket;          // the reply's w96/w97 are forced into 1..252 and stored
  bool replyCarriesAdcCodeB;               // the reply's w52..w83 are read; otherwise adcCodeB is cleared
  bool requestCarriesDigitalInputs;        // digitalInputs goes out in d54; otherwise d54 is 0
};

extern const Family kFamily4848;
extern const Family kFamilyOsc;

const Family& FamilyOf(FamilyId id);

// The layout of a device of the family that has `adcChannelTotal` inputs.
ChannelLayout ChannelLayoutOf(const Family& family, std::uint16_t adcChannelTotal);

inline constexpr std::uint32_t kDriverVersion = 0x4000B;

}  // namespace vorn
