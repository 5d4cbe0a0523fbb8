// ControlThread: the first worker thread of an open device. It owns the
// connection: it connects the family's link, runs the parameter handshake
// that fills the shared record, announces that the link is up and then sends
// every packet the exports post in the command channel and reads their
// answers back. A failed handshake or reply records its code in LinkStatus,
// drops the connection and starts over.
#pragma once

#include <cstdint>

#include "engine/worker.h"
#include "vorn/vorn.h"

namespace vorn::engine {

// `start.view` is the thread's own view of the device's command mapping.
std::uint32_t ControlThread(WorkerStart& start);

// LinkStatus codes of the handshake and the relay, as vorn.h gives them to
// callers.
enum ControlFailure : std::int32_t {
  kReadRequestNotSent = VornLinkReadRequestNotSent,
  kReadReplyMissing = VornLinkReadReplyMissing,
  kStoppedBeforeWrite = VornLinkStoppedBeforeWrite,
  kWriteNotSent = VornLinkWriteNotSent,
  kWriteReplyMissing = VornLinkWriteReplyMissing,
  kCommandReplyMissing = VornLinkCommandReplyMissing,
  kCommandNotSent = VornLinkCommandNotSent,  // a command's send failed: the link is taken for broken
  kLinkEnded = VornLinkEnded,                // the device ended the link (end of stream or reset)
};

}  // namespace vorn::engine
