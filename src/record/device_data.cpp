/*
 * Copies whole records between shared memory and local ones, and settles which fields a PutData
 * may change. PutData takes a copy of the shared record, hands it with the caller's to
 * ComposePutData and writes the result back whole. A copy is atomic for each word but not across
 * words, so a record read while worker threads run can mix values from different moments.
 */
#include "record/device_data.h"

#include <algorithm>
#include <cstring>

#include "driver/exclusive_access.h"
#include "driver/shared_words.h"

namespace vorn {

// The copies advance in 32-bit words, 2048 / 4 = 512 of them, so the size must leave no remainder.
static_assert(sizeof(DeviceData) % sizeof(std::uint32_t) == 0);
static_assert(alignof(SharedRecord) >= alignof(std::uint32_t));

void CopyRecordOut(const SharedRecord& shared, DeviceData& out) { CopyWordsOut(&shared.data, &out, sizeof out); }

DeviceData CopyOfRecord(const SharedRecord& shared) {
  DeviceData record;
  CopyRecordOut(shared, record);
  return record;
}

void CopyRecordIn(SharedRecord& shared, const DeviceData& in) { CopyWordsIn(&shared.data, &in, sizeof in); }

std::uint64_t FileTimeValue(const VornFileTime& time) {
  return (std::uint64_t{time.highDateTime} << 32) | time.lowDateTime;
}

VornFileTime FileTimeOf(std::uint64_t value) {
  return VornFileTime{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

bool AsksForDiagnostics(const DeviceData& caller) {
  static constexpr unsigned char kMarker[4] = {0, 10, 30, 31};
  const auto* bytes = reinterpret_cast<const unsigned char*>(&caller);
  return std::memcmp(bytes + VORN_DIAGNOSTIC_MARKER_OFFSET, kMarker, sizeof kMarker) == 0;
}

// A text of 10 characters writes 11 bytes and leaves the other 53 alone; the zero fits only up to
// 63 characters.
void StoreVersionText(char (&field)[64], const Family& family) {
  const std::size_t length = std::min(std::strlen(family.versionText) + 1, sizeof field);
  std::memcpy(field, family.versionText, length);
}

// Starts from the caller's record, so a field not assigned below is stored as the caller sent it.
// A new field that callers must not change has to be added here.
DeviceData ComposePutData(const DeviceData& stored, const DeviceData& caller, const Family& family) {
  DeviceData out = caller;
  out.leadWord = 0;

  // Fields only the driver writes.
  out.deviceInfoWord = stored.deviceInfoWord;
  out.dacPresent = stored.dacPresent;
  out.deviceFlags = stored.deviceFlags;
  out.fixed92 = stored.fixed92;
  out.adcBufferOrigin = stored.adcBufferOrigin;
  out.dacBufferOrigin = stored.dacBufferOrigin;
  out.fixed796 = stored.fixed796;
  out.fixed798 = stored.fixed798;
  out.fixed800 = stored.fixed800;
  out.fixed802 = stored.fixed802;
  out.adcChannelTotal = stored.adcChannelTotal;
  out.dacChannelTotal = stored.dacChannelTotal;
  out.adcBlockSizeMax = stored.adcBlockSizeMax;
  out.dacBlockSizeMax = stored.dacBlockSizeMax;
  out.adcSamplesPerPacket = stored.adcSamplesPerPacket;
  out.dacSamplesPerPacket = stored.dacSamplesPerPacket;
  out.adcSamplesPerPacketMax = stored.adcSamplesPerPacketMax;
  out.dacSamplesPerPacketMax = stored.dacSamplesPerPacketMax;
  out.adcPacketsPerBlockMax = stored.adcPacketsPerBlockMax;
  out.dacPacketsPerBlockMax = stored.dacPacketsPerBlockMax;

  // Fields PutData forces.
  out.callStatus = 0;
  out.adcBufferSize = kRingSamples;
  out.dacBufferSize = kRingSamples;
  // The caller's own block size is ignored: 100 packets of 252 samples store 25200. Widening first
  // keeps the product of two 16-bit values from overflowing int.
  out.adcBlockSize = std::uint32_t{caller.adcPacketsPerBlock} * stored.adcSamplesPerPacket;
  out.dacBlockSize = std::uint32_t{caller.dacPacketsPerBlock} * stored.dacSamplesPerPacket;
  out.accessWord = MergePutDataAccessWord(stored.accessWord, caller.accessWord);
  StoreVersionText(out.driverVersionText, family);
  out.driverVersion = kDriverVersion;
  return out;
}

}  // namespace vorn
