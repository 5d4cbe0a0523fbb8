#include "control/command_channel.h"

#include "driver/shared_words.h"
#include "platform/kernel.h"

namespace vorn {

bool CommandChannel::TakeToken() {
  return platform::WaitEvent(frame_.local.ThreadSignal, frame_.timeoutMs) == platform::WaitResult::Obtained;
}

void CommandChannel::Post(std::uint16_t request, const std::uint8_t* block) {
  if (block != nullptr) CopyWordsIn(frame_.local.CommandView.load(), block, kPacketBytes);
  Store(frame_.table.RequestWord[frame_.slot], request);
  if (frame_.local.RequestPosted != nullptr) platform::SignalEvent(frame_.local.RequestPosted);
}

bool CommandChannel::AwaitCompletion() { return TakeToken(); }

void CommandChannel::ReadBuffer(std::uint8_t* out) const { CopyWordsOut(frame_.local.CommandView.load(), out, kPacketBytes); }

void CommandChannel::ReturnToken() { platform::SignalEvent(frame_.local.ThreadSignal); }

}  // namespace vorn
