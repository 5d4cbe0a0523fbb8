// The device's configuration as the host last wrote it, and the answers the
// device gives: the parameter reply and the acknowledgements.
//
// Every acknowledgement has w0 = w1 = 0, w252 = 1, w253 = 2 (d126 =
// 0x00020001) and, in d127, the d0 of the host packet it answers, so a peer
// can tell which packet an answer belongs to.
//
// The parameter reply (the answer to a parameter read and to a parameter
// write) carries, besides that identity:
//   w4          device information word: 0x4848 (4848 family), 0x0705 (Osc)
//   w5          1 when the device has output channels, else 0
//   w6          device flags (device option flags=)
//   w7, w8      input and output channel totals (options channels=, outputs=)
//   w10..w17    the four channel masks, as last written (power-on 0)
//   w20..w83    the input codes A and B, as last written (power-on 0)
//   w84..w87    the output codes, as last written (power-on 0)
//   w88..w92    the five settings, as last written (power-on 0, 0, 1, 1, 1)
//   w94, w95    input and output rate codes, as last written (power-on 19200
//               and 9600 on a 4848 device, 100 and 100 on an Osc device)
//   w96, w97    samples per packet, as last written (power-on 252, 252)
//   d49         device buffer length, as last written (power-on 524288)
//   d50..d51    the device's 64-bit count: the counter of the last packet slot
//               of the current or last sample stream (0 before the first)
//   d52         the number of packets the device has received from hosts
//   d54         the states of the digital inputs
//   d55         the states of the digital outputs
//   w112..w114  the device address, low 16 bits first (a serial number)
//   bytes 236..299  the device name, NUL padded, the last byte always 0
//   d75         firmware word 0x00000101 (w150 = 0x0101)
//   w152        revision (option revision=, default 3)
//   d77         milliseconds since the device started (low 32 bits)
//   d78         the setting at w156..w157, as last written (power-on 0)
//   d79         the digital output enable mask
//   byte 320    nominal input resolution (float): 10/32768 V (4848),
//               20/32768 V (Osc)
//   byte 328    nominal output resolution (float): 5/32768 V
//   byte 336    32 floats, input slot i: nominal input × (4096 + i) / 4096
//   byte 464    4 floats, output slot i: nominal output × (4096 + i) / 4096
//   d120..d121  the device's clock: 100 ns units since 1601-01-01 UTC
// All other words are 0.
#pragma once

#include <cstdint>

#include "device_profile.h"
#include "wire_packet.h"

namespace vorn::devsim {

class DeviceConfiguration {
 public:
  // The configuration of a device that has just been switched on.
  explicit DeviceConfiguration(const DeviceProfile& profile);

  // Takes the configuration words of a parameter write; the digital output
  // states and enable mask keep only the lines the device has.
  void TakeFrom(const Packet& paramWrite, std::uint32_t outputLineMask);

  std::uint32_t DigitalOutputs() const { return words_.DWord(55); }
  std::uint32_t DigitalOutputEnable() const { return words_.DWord(79); }
  void SetDigitalOutputs(std::uint32_t value) { words_.SetDWord(55, value); }
  void SetDigitalOutputEnable(std::uint32_t value) { words_.SetDWord(79, value); }

  // Copies the configuration words into a reply.
  void CopyInto(Packet& reply) const;

 private:
  Packet words_;  // the configuration, each word at its place in the image
};

// What a parameter reply says that changes while the device runs.
struct DeviceCondition {
  std::uint64_t deviceCount = 0;
  std::uint32_t packetsReceived = 0;
  std::uint32_t digitalInputs = 0;
  std::uint32_t uptimeMs = 0;
  std::uint64_t fileTime = 0;
};

// The answer to a parameter read or write from the host packet `request`.
Packet MakeParameterReply(const DeviceProfile& profile, const DeviceConfiguration& config,
                          const DeviceCondition& condition, const Packet& request);

// The plain acknowledgement of `request`: its words w2..w251 echoed.
Packet MakeEchoAck(const Packet& request);

// The current system time in 100 ns units since 1601-01-01 UTC.
std::uint64_t FileTimeNow();

}  // namespace vorn::devsim
