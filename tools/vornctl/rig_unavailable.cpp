// A vornctl without the rig's NATS client (the Windows build: Debian has no
// mingw-w64 build of the client library): the rig's subcommands say so.
#include <stdexcept>

#include "rig_command_line.h"

namespace vornctl {

namespace {

[[noreturn]] void Unavailable(const char* what) {
  throw std::runtime_error(std::string(what) +
                           " is unavailable in this vornctl: it is built without the NATS client library (there is "
                           "no Windows build of it to link); a Linux host's vornctl publishes devices to a rig and "
                           "records or watches it");
}

}  // namespace

int RunPublish(const RigOptions&) { Unavailable("publish"); }
int RunRemoteRecord(const RigOptions&) { Unavailable("record --from"); }
int RunRemoteMonitor(const RigOptions&) { Unavailable("monitor --from"); }

}  // namespace vornctl
