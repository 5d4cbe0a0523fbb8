// errno values as the Winsock codes of bluetooth.h, for the Linux side of the
// socket services.
#pragma once

namespace vorn::platform::posix {

// The Winsock code of a socket call's errno; an errno without a Winsock
// counterpart answers 10050 (network down), so the caller still sees a socket
// error.
int WinsockErrorOf(int errnoValue);

// The Winsock code of the calling thread's errno, for a socket call that has
// just failed.
int LastWinsockError();

}  // namespace vorn::platform::posix
