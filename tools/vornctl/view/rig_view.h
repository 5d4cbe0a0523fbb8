// vornctl view --from: the page fed from a rig's broker. The blocks and the
// statuses are taken as they are published, by a plain subscription to
// their subjects: the view makes no consumer of the rig's stream, so it never
// holds the stream back nor touches a recorder's durable consumer, and what
// comes while it is slow is dropped (shown as lost). Each device's
// description is the newest on its .meta subject the stream holds.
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
