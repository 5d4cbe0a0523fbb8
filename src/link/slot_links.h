// Each slot's link socket in this process, made on its first use (the first
// open that connects the slot) and kept by the family's driver, so a slot
// never opened costs nothing.
#pragma once

#include "driver/driver.h"
#include "link/bth_socket.h"

namespace vorn {

CBthSocket& LinkSocket(Driver& driver, int slot);

// The slot's link when it has been made, else null: for the paths that only
// look at or reset a link and have nothing to do without one.
CBthSocket* MadeLinkSocket(const Driver& driver, int slot);

}  // namespace vorn
