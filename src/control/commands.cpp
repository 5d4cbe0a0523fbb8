// SendCommand and ReceiveCommand: the caller's data block exchanged with the
// device 512 bytes at a time through the command channel; LockCommands and
// UnLockCommands; the exclusive-access flags.
#include <cstring>

#include "control/command_channel.h"
#include "driver/call_frame.h"
#include "driver/exclusive_access.h"
#include "driver/named_lock.h"
#include "control/control_operations.h"
#include "record/record_operations.h"
#include "platform/kernel.h"
#include "protocol/link_packet.h"
#include "record/device_data.h"
#include "link/slot_links.h"

namespace vorn {

namespace {

// A block of the caller's data is one link packet.
constexpr std::uint32_t kBlockBytes = kLinkPacketBytes;
constexpr std::uint32_t kReceiveBusyPollMs = 50;

// The bytes a transfer moves: the count with its low 9 bits cleared.
std::int32_t TransferBytes(const DeviceData& caller) {
  return static_cast<std::int32_t>(caller.commandBytes & ~(kBlockBytes - 1));
}

// The Osc family tells why a send did not complete; the 4848 does not.
std::uint32_t SendTimeoutCode(Frame& frame) {
  if (frame.family().id != FamilyId::Osc) return ResultReplyTimeout;
  const CBthSocket* link = MadeLinkSocket(frame.driver, frame.slot);
  if (link != nullptr && link->CommandBeingSent()) return ResultReplyTimeoutSending;
  if (Load(frame.state().ControlIdle) == 0) return ResultReplyTimeoutServing;
  if (Load(frame.state().RequestWord) != 0) return ResultReplyTimeoutNotTaken;
  return ResultReplyTimeout;
}

struct Transfer {
  std::uint32_t result = ResultOk;
  std::uint32_t bytesDone = 0;
};

Transfer SendBlocks(Frame& frame, const std::uint8_t* data, std::uint32_t bytes) {
  CommandChannel channel(frame);
  Transfer transfer;
  for (std::uint32_t offset = 0; offset < bytes; offset += kBlockBytes) {
    if (!channel.TakeToken()) return {ResultThreadTimeout, offset};
    std::uint8_t block[kBlockBytes];
    std::memcpy(block, data + offset, kBlockBytes);
    channel.Post(kRequestSend, block);
    const CommandChannel::Completion completion = channel.AwaitCompletion();
    if (completion == CommandChannel::Completion::NotSent) return {ResultThreadTimeout, offset};
    if (completion == CommandChannel::Completion::TimedOut || completion == CommandChannel::Completion::Unanswered) {
      return {SendTimeoutCode(frame), offset};
    }
    if (completion == CommandChannel::Completion::Failed) return {ResultReplyTimeout, offset};
    channel.ReturnToken();
    transfer.bytesDone = offset + kBlockBytes;
  }
  return transfer;
}

Transfer ReceiveBlocks(Frame& frame, std::uint8_t* data, std::uint32_t bytes) {
  CommandChannel channel(frame);
  const bool raw = frame.family().rawCommandMode;
  Transfer transfer;
  for (std::uint32_t offset = 0; offset < bytes; offset += kBlockBytes) {
    if (!channel.TakeToken()) {
      transfer = {ResultThreadTimeout, offset};
      break;
    }
    if (raw) Store(frame.state().RawReceiveActive, 1);
    channel.Post(kRequestReceive, nullptr);
    if (channel.AwaitCompletion() != CommandChannel::Completion::Done) {
      transfer = {ResultReplyTimeout, offset};
      break;
    }
    channel.ReadBuffer(data + offset);
    channel.ReturnToken();
    transfer.bytesDone = offset + kBlockBytes;
  }
  if (raw) Store(frame.state().RawReceiveActive, 0);
  return transfer;
}

// Waits for the device's own receive thread to give up the socket (another
// device's stream is on a link of its own), for at most the call's time-out.
bool AwaitReceiveIdle(Frame& frame, std::uint32_t timeoutMs) {
  for (std::uint32_t waited = 0; Shared(frame.state().ReceiveBusy).load() == 1; waited += kReceiveBusyPollMs) {
    if (waited >= timeoutMs) return false;
    platform::SleepMs(kReceiveBusyPollMs);
  }
  return true;
}

// The frame and the bookkeeping both transfers share.
std::uint32_t RunTransfer(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record,
                          std::uint8_t* data, bool sending) {
  if (record == nullptr) return ResultBadRecord;
  const std::int32_t bytes = TransferBytes(*record);
  auto checkCount = [&](Frame& frame) -> std::uint32_t {
    if (bytes < static_cast<std::int32_t>(kBlockBytes)) return VornCommandTooShort;
    if (data == nullptr) return ResultBadRecord;
    record->commandBytes = 0;
    // The streaming side keeps the socket while it streams or drains; a
    // receive waits for it, holding no lock, up to its time-out. Running out
    // is a first block that got no turn: nothing transferred.
    if (!sending && !AwaitReceiveIdle(frame, frame.timeoutMs)) {
      record->callStatus = ResultThreadTimeout;
      return ResultThreadTimeout;
    }
    return 0;
  };
  return RunFrame(driver, number, timeout, rules::kDeviceRead, record, checkCount, [&](Frame& frame) {
    const Transfer transfer = sending ? SendBlocks(frame, data, static_cast<std::uint32_t>(bytes))
                                      : ReceiveBlocks(frame, data, static_cast<std::uint32_t>(bytes));
    record->commandBytes = transfer.bytesDone;
    record->callStatus = transfer.result;
    if (transfer.result != ResultOk) return transfer.result;
    return static_cast<std::uint32_t>(Load(frame.state().LinkStatus));
  });
}

std::uint8_t* DataOf(const DeviceData* record) {
  if (record == nullptr) return nullptr;
  return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(record->commandData));
}

// Exclusive access: the flag set or cleared in the shared record, under the
// command lock, through GetData and PutData.
std::uint32_t ChangeExclusive(Driver& driver, std::int32_t number, std::int32_t timeout, std::uint16_t flag,
                              bool open) {
  return RunFrame(driver, number, timeout, rules::kExclusiveAccess, nullptr, [&](Frame& frame) -> std::uint32_t {
    std::uint64_t& holder = frame.state().CommandLockHolder;
    if (!Holds(TakeNamedLock(frame.handles.CommandLock, holder, platform::kWaitForever, SlotUseGoesOn, frame.use))) {
      return ResultNotOpen;
    }
    DeviceData record;
    std::uint32_t result = ops::GetData(driver, number, timeout, &record);
    // A record that was not read is never written back.
    if (result == ResultOk) {
      if (ExclusiveChangeRefused(record.accessWord, flag, open)) {
        result = ResultExclusiveHeld;
      } else {
        if (!open) record.updateCount = static_cast<std::uint16_t>(record.updateCount + 1);
        record.accessWord = AccessWordAfter(record.accessWord, flag, open);
        ops::PutData(driver, number, timeout, &record);
      }
    }
    ReleaseNamedLock(frame.handles.CommandLock, holder);
    return result;
  });
}

}  // namespace

namespace ops {

std::uint32_t SendCommand(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  return RunTransfer(driver, number, timeout, record, DataOf(record), true);
}

std::uint32_t SendCommandEx(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record, void* data) {
  return RunTransfer(driver, number, timeout, record, static_cast<std::uint8_t*>(data), true);
}

std::uint32_t ReceiveCommand(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record) {
  return RunTransfer(driver, number, timeout, record, DataOf(record), false);
}

std::uint32_t ReceiveCommandEx(Driver& driver, std::int32_t number, std::int32_t timeout, DeviceData* record,
                               void* data) {
  return RunTransfer(driver, number, timeout, record, static_cast<std::uint8_t*>(data), false);
}

std::uint32_t Exclusive1Open(Driver& d, std::int32_t n, std::int32_t t) {
  return ChangeExclusive(d, n, t, VornAccessExclusive1, true);
}
std::uint32_t Exclusive1Close(Driver& d, std::int32_t n, std::int32_t t) {
  return ChangeExclusive(d, n, t, VornAccessExclusive1, false);
}
std::uint32_t Exclusive2Open(Driver& d, std::int32_t n, std::int32_t t) {
  return ChangeExclusive(d, n, t, VornAccessExclusive2, true);
}
std::uint32_t Exclusive2Close(Driver& d, std::int32_t n, std::int32_t t) {
  return ChangeExclusive(d, n, t, VornAccessExclusive2, false);
}

// Without a handle of this process (never opened, or closed again) both
// answer 0 at once. A LockCommands still waiting when another thread closes
// the device's last open in this process answers 2048.
std::uint32_t LockCommands(Driver& driver, std::int32_t number) {
  return OnNumberedSlot(driver, number, [&](DeviceTable& table, int slot) -> std::uint32_t {
    const SlotUse use(driver.local(slot));
    if (use.handles().CommandLock == nullptr) return ResultOk;
    const LockOutcome outcome = TakeNamedLock(use.handles().CommandLock, table.slots[slot].CommandLockHolder,
                                              platform::kWaitForever, SlotUseGoesOn, &use);
    return Holds(outcome) ? static_cast<std::uint32_t>(ResultOk) : static_cast<std::uint32_t>(ResultNotOpen);
  });
}

std::uint32_t UnLockCommands(Driver& driver, std::int32_t number) {
  return OnNumberedSlot(driver, number, [&](DeviceTable& table, int slot) -> std::uint32_t {
    const SlotUse use(driver.local(slot));
    if (use.handles().CommandLock != nullptr)
      ReleaseNamedLock(use.handles().CommandLock, table.slots[slot].CommandLockHolder);
    return ResultOk;
  });
}

}  // namespace ops
}  // namespace vorn
