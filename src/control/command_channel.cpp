#include "control/command_channel.h"

#include <algorithm>
#include <chrono>

#include "driver/named_lock.h"
#include "driver/shared_words.h"
#include "platform/kernel.h"
#include "protocol/link_packet.h"

namespace vorn {

bool TakeSendPermit(std::uint32_t& permit, std::uint32_t serial) {
  std::uint32_t expected = serial;
  return Shared(permit).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

bool CommandChannel::TakeToken() {
  return platform::WaitEvent(frame_.handles.ThreadSignal, frame_.timeoutMs) == platform::WaitResult::Obtained;
}

void CommandChannel::Post(std::uint16_t request, const std::uint8_t* block) {
  if (block != nullptr) CopyWordsIn(frame_.handles.CommandView, block, kLinkPacketBytes);
  DeviceTable& table = frame_.table;
  const int slot = frame_.slot;
  // A new number in the high bits, the kind in the low two.
  serial_ = (Load(table.slots[slot].RequestSerial) & ~3u) + 4u + (request & 3u);
  Store(table.slots[slot].RequestOutcome, 0);
  Store(table.slots[slot].SendPermit, (request & kRequestSend) != 0 ? serial_ : 0u);
  Store(table.slots[slot].RequestWord, request);
  Store(table.slots[slot].RequestSerial, serial_);
  if (frame_.handles.RequestPosted != nullptr) platform::SignalEvent(frame_.handles.RequestPosted);
}

CommandChannel::Completion CommandChannel::AwaitCompletion(std::uint32_t waits) {
  DeviceTable& table = frame_.table;
  const int slot = frame_.slot;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(std::uint64_t{frame_.timeoutMs} * waits);
  for (;;) {
    // Saturated: a wait of twice a long time-out neither wraps to a short
    // one nor becomes a wait without limit.
    const std::uint32_t left = SaturatedTimeout(static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count())));
    const bool signalled =
        left > 0 && platform::WaitEvent(frame_.handles.ThreadSignal, left) == platform::WaitResult::Obtained;
    // A signal for another request (a link coming up, an earlier request
    // completed late) is not this one's completion.
    if (Load(table.slots[slot].CompletedSerial) == serial_) {
      if (!signalled) platform::WaitEvent(frame_.handles.ThreadSignal, 0);  // its signal, if it came late
      if (Load(table.slots[slot].RequestOutcome) == 0) return Completion::Done;
      ReturnToken();
      return Completion::Failed;
    }
    if (!signalled) {
      const Completion given = GiveUp();
      ReturnToken();
      return given;
    }
  }
}

// A request that sends and was not sent yet is taken back for good. Held
// back behind an earlier answer, it had no turn on the channel; otherwise no
// one served it in time.
CommandChannel::Completion CommandChannel::GiveUp() {
  SlotState& state = frame_.state();
  if ((RequestOfSerial(serial_) & kRequestSend) == 0) return Completion::TimedOut;
  // The control thread took the permit: the request went out.
  if (!TakeSendPermit(state.SendPermit, serial_)) return Completion::Unanswered;
  return Load(state.HeldSerial) == serial_ ? Completion::NotSent : Completion::TimedOut;
}

void CommandChannel::ReadBuffer(std::uint8_t* out) const {
  CopyWordsOut(frame_.handles.CommandView, out, kLinkPacketBytes);
}

void CommandChannel::ReturnToken() { platform::SignalEvent(frame_.handles.ThreadSignal); }

}  // namespace vorn
