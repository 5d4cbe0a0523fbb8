// A vornctl without the rig's NATS client: view --from says why it cannot.
#include <stdexcept>

#include "rig_view.h"

namespace vornctl::view {

std::unique_ptr<ViewSource> OpenRigSource(const RigViewOptions&) {
  throw std::runtime_error(
      "view --from is unavailable in this vornctl: it is built without the NATS client library (libnats-dev); "
      "vornctl view N shows this host's devices");
}

}  // namespace vornctl::view
