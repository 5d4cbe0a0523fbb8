// The BlueZ backend of bluetooth.h (bluetooth_bluez.cpp), the Linux choice
// when VORN_BTH_SIM is not set: bluetoothd over D-Bus (sd-bus, loaded at run
// time) for the radio, the search and pairing, and RFCOMM sockets handed over
// by bluetoothd for the link.
#pragma once

#include <cstdint>

namespace vorn::platform::bluez {

// How long a search lets the adapter discover: ten inquiry units of 1.28 s.
inline constexpr std::uint32_t kInquiryMs = 12800;

// Shortens the discovery of this process. Tests only, whose stand-in for
// bluetoothd has found everything at once; the library never calls it.
void SetInquiryDurationForTests(std::uint32_t milliseconds);

}  // namespace vorn::platform::bluez
