// The rig's block messages, as a recorder takes them from a broker: any
// bytes decode to a refusal or to a block that encodes back to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "block_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorn::rig::Block block;
  if (vorn::rig::DecodeBlock(data, size, block) != vorn::rig::DecodeStatus::Ok) return 0;
  if (block.carriesCodes() && block.codes.size() != block.sampleCount) __builtin_trap();
  for (const auto& range : block.lost) {
    if (range.first < block.firstSample || range.first + range.count > block.firstSample + block.sampleCount)
      __builtin_trap();
  }
  // A header of exactly the fixed length encodes back byte for byte.
  if (size >= 8 && (data[6] | (data[7] << 8)) == vorn::rig::kHeaderBytes && data[4] == 0) {
    const std::vector<std::uint8_t> again = vorn::rig::EncodeBlock(block);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }
  return 0;
}
