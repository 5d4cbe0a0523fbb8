// The export side of a device's command channel: the 512-byte command buffer
// at the start of the command mapping, the RequestWord and the ThreadSignal
// token that passes the buffer between an export and the device's control
// thread. Every user holds the slot's DataLock, so the token only ever moves
// between one export and the control thread.
#pragma once

#include <cstdint>

#include "driver/call_frame.h"
#include "driver/device_table.h"

namespace vorn {

// What the control thread is asked to do with the buffer.
enum ChannelRequest : std::uint16_t {
  kRequestSend = 1,         // send the buffer
  kRequestReceive = 2,      // read one answer into the buffer
  kRequestSendReceive = 3,  // both
};

// A request's serial carries its kind in the low two bits, so the control
// thread never reads a kind that belongs to another request.
inline std::uint16_t RequestOfSerial(std::uint32_t serial) { return static_cast<std::uint16_t>(serial & 3); }

// Takes the permit to send request `serial` (see SlotState::SendPermit):
// true for the one caller that takes it while it still names the request.
bool TakeSendPermit(std::uint32_t& permit, std::uint32_t serial);

class CommandChannel {
 public:
  explicit CommandChannel(Frame& frame) : frame_(frame) {}

  // Waits for the token; false when it was not obtained within the time-out
  // (nothing is then signalled back).
  bool TakeToken();

  // Writes `block` (512 bytes) into the command buffer, unless null, and
  // posts `request` to the control thread.
  void Post(std::uint16_t request, const std::uint8_t* block);

  // Waits for the control thread to complete the posted request, within
  // `waits` time-outs. Done: the caller reads the buffer and returns the
  // token. TimedOut: the request is given up and the token handed back, so
  // that the next request (a Stop above all) is not held behind an answer
  // that may never come; Unanswered: the same for a request that went out
  // (its answer did not come in time). NotSent: given up the same way while
  // the control thread still held it back behind an earlier packet's answer;
  // it has not gone out and never will (the channel was not free: no turn,
  // as when the token is not obtained). Failed: the control thread cut the
  // request off (its send failed or its link ended); the token is handed
  // back.
  enum class Completion { Done, TimedOut, Unanswered, NotSent, Failed };
  Completion AwaitCompletion(std::uint32_t waits = 1);

  // Copies what the command buffer holds now.
  void ReadBuffer(std::uint8_t* out) const;

  // Hands the token back for the next user.
  void ReturnToken();

  // The number of the request posted last (0 before any).
  std::uint32_t serial() const { return serial_; }

 private:
  // Takes a request back that its export gives up on: NotSent when it was
  // held back unsent, Unanswered when it went out, else TimedOut.
  Completion GiveUp();

  Frame& frame_;
  std::uint32_t serial_ = 0;
};

}  // namespace vorn
