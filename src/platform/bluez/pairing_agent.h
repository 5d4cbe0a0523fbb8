// Pairing through bluetoothd: an org.bluez.Agent1 object, registered on a
// connection of its own for the one pairing, that answers RequestPinCode and
// RequestPasskey for the device being paired with the passkey setting and
// refuses every other request. Only bluetoothd's own connection is answered.
// The passkey goes into the agent's reply and nowhere else.
#pragma once

#include <string>

#include "platform/bluez/bluez_bus.h"

namespace vorn::platform::bluez {

enum class PairingOutcome {
  Paired,   // paired now, or paired already
  Refused,  // the device (or the user) rejected the passkey
  Failed,   // anything else: no agent, no answer, no device
};

// Pairs the device at `devicePath` with `passkey` (four characters).
PairingOutcome PairDevice(Bus& bus, const std::string& devicePath, const wchar_t* passkey);

}  // namespace vorn::platform::bluez
