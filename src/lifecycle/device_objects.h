// Closing a slot, and the release of this process's handles and views of a
// device's named objects.
#pragma once

#include "driver/device_table.h"
#include "driver/driver.h"

namespace vorn {

// Close of one open of the slot by this process (the owner also stops the
// device's threads and releases its objects): ResultOk or ResultThreadsAlive.
std::uint32_t CloseSlot(Driver& driver, DeviceTable& table, int slot, std::uint32_t timeoutMs);

// Takes back a first open that failed after it began to make the device: its
// open is ended as by Close and the device stopped and released, also when
// this process holds other opens of the slot (an attach from before); those
// keep this process's handles and views until its last Close.
std::uint32_t UndoFirstOpen(Driver& driver, DeviceTable& table, int slot, std::uint32_t timeoutMs);

// Whether the slot is marked open (or opening) by an owner process that has
// ended without closing it: its threads and link are gone, and the next Open
// starts it again with a first open.
bool SlotAbandoned(DeviceTable& table, int slot);

// Gives up this process's hold of the slot's open mark (its last open of the
// slot has ended).
void ReleaseOpenMark(ProcessSlot& local);

}  // namespace vorn
