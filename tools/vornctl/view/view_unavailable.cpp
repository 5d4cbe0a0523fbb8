// The Windows vornctl has no view: its server is built on Boost.Beast and
// its page with npm, which the Windows build of vornctl does not carry.
#include <cstdio>

#include "view_command.h"

namespace vornctl {

int RunViewCommand(const std::vector<std::string>&) {
  std::fprintf(stderr,
               "vornctl: view is not available in the Windows build: its HTTP and WebSocket server and its page\n"
               "are built on Linux only. Run vornctl view on a Linux host with the device, or record with\n"
               "vornctl acquire and plot the file.\n");
  return 1;
}

}  // namespace vornctl
