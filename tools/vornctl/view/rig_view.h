// vornctl view --from: the page fed from a rig's broker. The blocks are
// read from now on by an ephemeral consumer that acknowledges nothing (gone
// with the view, so a viewer never holds the stream back nor touches a
// recorder's durable consumer), the statuses as they are published, each
// device's description from the newest on its .meta subject.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "view_source.h"

namespace vornctl::view {

struct RigViewOptions {
  std::string url;                   // nats://HOST:PORT or tls://HOST:PORT
  std::string rig;                   // the rig's name
  std::string credsFile, tlsCa;      // as the rig's other subcommands take them
  std::vector<std::string> devices;  // HOST.DEVICE to show (none: all)
  double keep = 60;                  // seconds of frames kept per device
};

// Connects and subscribes; throws std::runtime_error (no broker, no such
// rig, a vornctl built without the NATS client).
std::unique_ptr<ViewSource> OpenRigSource(const RigViewOptions& options);

}  // namespace vornctl::view
