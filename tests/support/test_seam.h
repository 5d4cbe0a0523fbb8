// A seam for tests only (never part of the shipped library): puts a slot into
// the state a first open leaves, without a device, so the operations that
// need an open device can be exercised before the link exists.
#pragma once

#include "driver/device_table.h"
#include "driver/driver.h"

namespace vorn::testing {

// This process creates the slot's events and command mapping, becomes its
// owner and holds one open: DeviceOpen 1, OpenCount 1. With linkUp the slot
// also reads as connected. False when an object could not be created.
bool SeamFirstOpen(FamilyId family, int slot, bool linkUp = false);

// This process attaches to a slot another process opened through the seam:
// it opens the events and maps the command buffer, and holds one open.
bool SeamAttach(FamilyId family, int slot);

// Waits (bounded) until no worker thread of the family runs in this process:
// a Close that answered leaves its threads a last step on their way out.
void AwaitWorkersEnded(FamilyId family);

// Releases this process's objects of every slot and puts the family's table
// back to its initial values, so each test starts from a fresh table (after
// the family's worker threads in this process have ended).
void SeamReset(FamilyId family);

DeviceTable& TableOf(FamilyId family);
ProcessSlot& LocalOf(FamilyId family, int slot);

}  // namespace vorn::testing
