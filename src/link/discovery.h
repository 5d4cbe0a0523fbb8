// Discovery and pairing: the devices of the family's class that the radio
// finds are assigned to slots 0, 1, ...; the device of a slot is paired with
// the passkey setting when it is opened and unpaired when it is closed.
#pragma once

#include <cstdint>

#include "driver/device_table.h"
#include "driver/family.h"

namespace vorn {

namespace platform {
struct Radio;
}

// Starts the socket library (once per process; a failed start is tried
// again on the next call) and finds the first radio. On success `radio`
// holds it and the caller closes it with platform::CloseRadio.
// ResultOk, ResultNoSockets or ResultNoRadio.
std::uint32_t OpenRadio(platform::Radio*& radio);

// Searches the radio for devices of the family's class and assigns the k-th
// of them to slot k. `number` is the device number as the call frame mapped
// it (the alias reads 0); it becomes the new AliasNumber.
// ResultOk, ResultSearchFailed or ResultNoDevice.
std::uint32_t DiscoverDevices(DeviceTable& table, const Family& family, platform::Radio* radio, std::int32_t number);

// The 30-byte socket address of a device: address family 32, the 64-bit
// device address, the Serial Port service class, any port.
SocketAddressBytes MakeSocketAddress(std::uint64_t deviceAddress);

// One pairing attempt for the slot's device with the passkey setting; the
// outcome is not examined (a failed pairing shows as a refused connection).
void AuthenticateSlot(const DeviceTable& table, int slot);

// Removes the pairing of the slot's device; the outcome is not examined.
void RemoveSlotPairing(const DeviceTable& table, int slot);

}  // namespace vorn
