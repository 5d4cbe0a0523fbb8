// The classification of the 512-byte packets a device sends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/link_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t packet[vorn::kLinkPacketBytes] = {};
  std::memcpy(packet, data, size < sizeof packet ? size : sizeof packet);
  vorn::ClassifyDevicePacket(packet);
  return 0;
}
