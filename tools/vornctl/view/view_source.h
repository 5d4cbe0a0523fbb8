// Where the view's frames come from: this host's devices (their rings and
// journals) or a rig's broker. The command's loop asks a source to look,
// and the source puts what came into the view's data.
#pragma once

#include <string>

#include "view_data.h"

namespace vornctl::view {

class ViewSource {
 public:
  virtual ~ViewSource() = default;
  // What came since the last look, into `data` (under its mutex); waits
  // about `waitMs` in all.
  virtual void Look(ViewData& data, int waitMs) = 0;
  // Ends what the source started (the devices' acquisitions).
  virtual void Stop() {}
  // Lines for the terminal at the start: where the frames come from.
  virtual std::string Describe(const ViewData& data) const = 0;
};

}  // namespace vornctl::view
