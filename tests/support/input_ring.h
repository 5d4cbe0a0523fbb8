// Slot 0's input ring through a family's exports, as the tests of a rebuilt
// link use it: mapped with one channel on, filled by an acquisition, and
// checked to hold the device's waveform from its first packet on.
#pragma once

#include <chrono>
#include <cstdint>

#include "family_exports.h"

namespace vorn::testing {

// The ring of these tests (half a mapping) and the packets that show it
// filling.
inline constexpr std::uint32_t kRingLength = 8388608;
inline constexpr std::uint64_t kPacketsToFill = 20;

// Slot 0's record as GetData answers it (zero if it fails).
DeviceData RecordOf(const FamilyExports& f, std::int32_t timeout);

// The ring mapped with `length` samples, one channel on, no acquisition
// running; null when Buffer refused.
const std::uint16_t* PrepareRing(const FamilyExports& f, std::uint32_t length, std::int32_t timeout);

// Starts the input and waits until `packets` packets have come, up to `bound`.
void StartInput(const FamilyExports& f, std::uint64_t packets, std::int32_t timeout, std::chrono::milliseconds bound);

// Stops the input; answers Stop's code.
std::uint32_t StopInput(const FamilyExports& f, std::int32_t timeout);

// The first ring position that does not hold the waveform of packets 1, 2, ...
// (n samples each) up to `positions`; -1 when all do.
std::int64_t FirstMismatchFromStart(const std::uint16_t* ring, std::uint32_t n, std::uint32_t positions);

// The ring holds the waveform of packets 1, 2, ... up to its write position,
// which is past `packets` whole packets.
void ExpectWaveformFromStart(const FamilyExports& f, const std::uint16_t* ring, std::uint64_t packets,
                             std::int32_t timeout);

// A new acquisition fills a new ring with the waveform of packets 1, 2, ...
// (kPacketsToFill of them within `fillBound`) up to its write position, and
// Stop answers 0.
void ExpectNewAcquisition(const FamilyExports& f, std::int32_t timeout, std::chrono::milliseconds fillBound);

// Prints a measured time and records it as the test's property.
void ReportMeasured(const char* what, std::chrono::milliseconds took);

}  // namespace vorn::testing
