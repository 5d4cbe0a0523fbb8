/*
 * Joins a device's stream with its healing, time base and frame buffer. Each look takes the new
 * journal entries and samples, updates the time base and then files the samples into frames; the
 * heal check follows. TakeRest uses the same path without the heal check, so a stopped stream is
 * not started again.
 */
#include "recorded_device.h"

#include <algorithm>
#include <stdexcept>

namespace vornctl {

namespace {

double SecondsBetween(RecordedDevice::Clock::time_point from, RecordedDevice::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

RecordedDevice::RecordedDevice(const DeviceSession& session, const StreamSettings& settings, double healSeconds,
                               const std::string& prefix, std::FILE* out)
    : stream_(session, settings, prefix, out),
      heal_(healSeconds, prefix, out),
      frames_(stream_.channels().size()),
      timeBase_(stream_.channels().size()) {
  // An attached stream may begin inside a frame; the samples up to the next frame start are
  // skipped so that columns match channels.
  frames_.Skip(stream_.samplesToFrameStart());
}

void RecordedDevice::Start() {
  start_ = Clock::now();
  stream_.Start();
  timeBase_.Started(0);
}

void RecordedDevice::Look() {
  TakeNew();
  // An attached stream belongs to another program, so it is not restarted from here.
  if (!stream_.attached()) heal_.Look(stream_);
}

void RecordedDevice::TakeNew() {
  const std::vector<VornJournalEntry>& entries = stream_.Look();
  if (keepJournal_) journalRead_.insert(journalRead_.end(), entries.begin(), entries.end());
  const DeviceData& record = stream_.record();
  if (record.adcBufferSize > 0) {
    std::uint64_t samples = 0;
    // Zeros written for lost packets fill the ring as well, so they count: 4032 samples in a ring
    // of 8064 give a backlog of 0.5. The sum is widened to 64 bits before adding.
    for (const VornJournalEntry& e : entries) samples += std::uint64_t{e.zeroSamples} + e.samples;
    backlog_ = std::min(1.0, static_cast<double>(samples) / record.adcBufferSize);
  }
  timeBase_.Look(SecondsBetween(start_, Clock::now()), stream_.reader().taken());
  frames_.Add(stream_.block(), stream_.session().number());
}

}  // namespace vornctl
