/*
 * Translates errno values into Winsock codes through one constant table, so that callers handle
 * socket failures by one set of numbers. LastWinsockError passes the calling thread's errno to
 * WinsockErrorOf, which scans the table and falls back to a general error. No state is kept here;
 * the one order to respect is to ask right after the failed call, before another call overwrites
 * errno.
 */
#include "platform/posix/socket_errors_posix.h"

#include <cerrno>

#include "platform/bluetooth.h"

namespace vorn::platform::posix {
namespace {

struct ErrorPair {
  int errnoValue;
  int winsock;
};

// Winsock's WSAE* codes are the BSD errno names plus 10000; Linux numbers the
// same names differently, so each is paired by name.
constexpr ErrorPair kErrors[] = {
    {EINTR, kErrorInterrupted},
    {EBADF, kErrorNotSocket},
    {ENOTSOCK, kErrorNotSocket},
    {EACCES, kErrorAccess},
    {EPERM, kErrorAccess},
    {EFAULT, kErrorFault},
    {EINVAL, kErrorInvalidArgument},
    {EMFILE, kErrorTooManySockets},
    {ENFILE, kErrorTooManySockets},
    {EAGAIN, kErrorWouldBlock},
    {EINPROGRESS, 10036},  // WSAEINPROGRESS
    {EALREADY, kErrorAlreadyInProgress},
    {EDESTADDRREQ, 10039},  // WSAEDESTADDRREQ
    {EMSGSIZE, kErrorMessageSize},
    {EPROTOTYPE, 10041},       // WSAEPROTOTYPE
    {ENOPROTOOPT, 10042},      // WSAENOPROTOOPT
    {EPROTONOSUPPORT, 10043},  // WSAEPROTONOSUPPORT
    {ESOCKTNOSUPPORT, 10044},  // WSAESOCKTNOSUPPORT
    {EOPNOTSUPP, 10045},       // WSAEOPNOTSUPP
    {EPFNOSUPPORT, 10046},     // WSAEPFNOSUPPORT
    {EAFNOSUPPORT, kErrorAddressFamily},
    {EADDRINUSE, kErrorAddressInUse},
    {EADDRNOTAVAIL, kErrorAddressNotAvailable},
    {ENETDOWN, kErrorNetworkDown},
    {ENETUNREACH, kErrorNetworkUnreachable},
    {ENETRESET, 10052},  // WSAENETRESET
    {ECONNABORTED, kErrorConnectionAborted},
    {ECONNRESET, kErrorConnectionReset},
    {EPIPE, kErrorConnectionReset},
    {ENOBUFS, kErrorNoBuffers},
    {ENOMEM, kErrorNoBuffers},
    {EISCONN, kErrorIsConnected},
    {ENOTCONN, kErrorNotConnected},
    {ESHUTDOWN, kErrorShutDown},
    {ETIMEDOUT, kErrorTimedOut},
    {ECONNREFUSED, kErrorConnectionRefused},
    {EHOSTDOWN, 10064},  // WSAEHOSTDOWN
    {EHOSTUNREACH, kErrorHostUnreachable},
};

}  // namespace

int WinsockErrorOf(int errnoValue) {
  // Several errno values may share one code, as EACCES and EPERM do, so the mapping cannot be
  // reversed. EWOULDBLOCK needs no row: on Linux it equals EAGAIN.
  for (const ErrorPair& pair : kErrors) {
    if (pair.errnoValue == errnoValue) {
      return pair.winsock;
    }
  }
  // An errno of 0 ends here too and answers an error, so call this only once a failure is known.
  return kErrorNetworkDown;
}

int LastWinsockError() { return WinsockErrorOf(errno); }

}  // namespace vorn::platform::posix
