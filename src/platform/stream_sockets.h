// The socket handles of the backends whose link is an OS stream socket: the
// simulated radio's loopback TCP and BlueZ's RFCOMM. Both give the core the
// same socket services.
//
// Handles are numbers of this process's own socket table, never OS handles,
// so a handle closed twice answers 10038 instead of closing a socket that
// reused its number; the OS socket is released only when no call is using it
// any more. A call blocked on a handle that another thread closes returns
// at once: -1 with 10004, as Winsock's blocking calls ended by closesocket.
// Send ignores its flags (the link's MSG_OOB would take a byte out of a
// stream socket). Every error is a Winsock code.
#pragma once

#include <cstdint>

#include "platform/bluetooth.h"
#include "platform/os_streams.h"

namespace vorn::platform::streams {

// A failed call that answers -1; the calling thread's last error tells why.
int Fail(int error);
// A call that answers its error code, which is also the last error then.
int Report(int error);

// How a connect gets its OS stream: Open makes it (outside the handle's lock:
// it may take long), then the handle holds it, so a close meanwhile ends what
// Dial does with it; Dial makes it carry the link. Each answers 0 or the
// error code.
class Dialer {
 public:
  virtual int Open(OsStream& stream) = 0;
  virtual int Dial(OsStream stream) = 0;

 protected:
  ~Dialer() = default;
};

// Whether `handle` is an open handle of the table.
bool IsSocket(Socket handle);

// The operations of bluetooth.h on the table. Connect answers its code
// without setting the last error (the backend reports it).
Socket OpenSocket();
int Connect(Socket handle, Dialer& dialer);
int Send(Socket handle, const void* data, int length, int flags);
int Receive(Socket handle, void* buffer, int length);
int BytesWaiting(Socket handle, std::uint32_t& count);
int ReceiveIfWaiting(Socket handle, void* buffer, int length);
int WaitReadable(Socket handle, std::uint32_t timeoutMs);
int Shutdown(Socket handle);
int Close(Socket handle);
int LastError();

}  // namespace vorn::platform::streams
