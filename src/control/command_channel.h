// The export side of a device's command channel: the 512-byte command buffer
// at the start of the command mapping, the RequestWord and the ThreadSignal
// token that passes the buffer between an export and the device's control
// thread. Every user holds the slot's DataLock, so the token only ever moves
// between one export and the control thread.
#pragma once

#include <cstdint>

#include "driver/call_frame.h"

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
  // that may never come. Failed: the control thread cut the request off (its
  // send failed or its link ended); the token is handed back.
  enum class Completion { Done, TimedOut, Failed };
  Completion AwaitCompletion(std::uint32_t waits = 1);

  // Copies what the command buffer holds now.
  void ReadBuffer(std::uint8_t* out) const;

  // Hands the token back for the next user.
  void ReturnToken();

 private:
  Frame& frame_;
  std::uint32_t serial_ = 0;
};

}  // namespace vorn
