// What the driver keeps of a slot's link in this process. The link itself
// belongs to the link layer, which makes it (link/slot_links.h); the driver
// holds it for the life of the process, so a worker thread that outlives its
// Close still finds it, and closes it when the process ends.
#pragma once

namespace vorn {

class SlotLink {
 public:
  virtual ~SlotLink() = default;
  // Shuts the link down: 0, or the error of the first failed close.
  virtual int CloseLink() = 0;
};

}  // namespace vorn
