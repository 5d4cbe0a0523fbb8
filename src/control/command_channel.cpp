#include "control/command_channel.h"

#include "driver/shared_words.h"
#include "platform/kernel.h"

namespace vorn {

bool CommandChannel::TakeToken() {
  return platform::WaitEvent(frame_.handles.ThreadSignal, frame_.timeoutMs) == platform::WaitResult::Obtained;
}

void CommandChannel::Post(std::uint16_t request, const std::uint8_t* block) {
  if (block != nullptr) CopyWordsIn(frame_.handles.CommandView, block, kPacketBytes);
  Store(frame_.table.RequestWord[frame_.slot], request);
  if (frame_.handles.RequestPosted != nullptr) platform::SignalEvent(frame_.handles.RequestPosted);
}

bool CommandChannel::AwaitCompletion() { return TakeToken(); }

void CommandChannel::ReadBuffer(std::uint8_t* out) const { CopyWordsOut(frame_.handles.CommandView, out, kPacketBytes); }

void CommandChannel::ReturnToken() { platform::SignalEvent(frame_.handles.ThreadSignal); }

}  // namespace vorn
