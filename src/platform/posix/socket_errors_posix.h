// errno values as the Winsock codes of bluetooth.h, for the Linux side of the
// socket services.
#pragma once

namespace vorn::platform::posix {

// The Winsock code of a socket call's errno; an errno without a Winsock
// counterpart answers 10050 (network down), so the caller still sees a socket
// error.
int WinsockErrorOf(int errnoValue);

}  // namespace vorn::platform::posix
