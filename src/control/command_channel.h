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

class CommandChannel {
 public:
  explicit CommandChannel(Frame& frame) : frame_(frame) {}

  // Waits for the token; false when it was not obtained within the time-out
  // (nothing is then signalled back).
  bool TakeToken();

  // Writes `block` (512 bytes) into the command buffer, unless null, and
  // posts `request` to the control thread.
  void Post(std::uint16_t request, const std::uint8_t* block);

  // Waits for the control thread to complete the request; false on a
  // time-out (the token then stays with the control thread, which signals
  // it when it is done).
  bool AwaitCompletion();

  // Copies what the command buffer holds now.
  void ReadBuffer(std::uint8_t* out) const;

  // Hands the token back for the next user.
  void ReturnToken();

 private:
  Frame& frame_;
};

}  // namespace vorn
