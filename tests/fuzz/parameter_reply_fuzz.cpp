// The parse of a device's parameter reply into the record, for both
// families, and the image built from what it gave.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/family.h"
#include "protocol/parameter_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const vorn::Family& family = (data[0] & 1) != 0 ? vorn::kFamilyOsc : vorn::kFamily4848;
  vorn::LinkPacket reply{};
  std::memcpy(reply.bytes, data + 1, size - 1 < sizeof reply.bytes ? size - 1 : sizeof reply.bytes);
  DeviceData record{};
  vorn::ParseParameterReply(reply, family, record);
  vorn::BuildParameterImage(record, family, 1, 0);
  return 0;
}
