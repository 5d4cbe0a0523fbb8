// One device of a recording: its stream (device_stream.h), its time base
// and the frames taken from it but not yet written. A stream that ends
// without the run's Stop (the link fell, the device ended it) is started
// again as soon as the device is back, within the run's heal limit
// (stream_heal.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "device_stream.h"
#include "frame_buffer.h"
#include "stream_heal.h"
#include "time_base.h"

namespace vornctl {

class RecordedDevice {
 public:
  using Clock = std::chrono::steady_clock;

  // Configures the device and maps its ring (device_stream.h). `prefix`
  // goes before each line on `out` ("" for a recording of one).
  RecordedDevice(const DeviceSession& session, const StreamSettings& settings, double healSeconds,
                 const std::string& prefix, std::FILE* out);

  const DeviceSession& session() const { return stream_.session(); }
  const DeviceData& record() const { return stream_.record(); }
  const std::vector<int>& channels() const { return stream_.channels(); }
  const std::vector<double>& resolutions() const { return stream_.resolutions(); }
  RingReader& reader() { return stream_.reader(); }
  const RingReader& reader() const { return stream_.reader(); }
  FrameBuffer& frames() { return frames_; }
  const FrameBuffer& frames() const { return frames_; }
  const TimeBase& timeBase() const { return timeBase_; }
  // The share of the ring the last look took, at most 1.
  double backlog() const { return backlog_; }
  // Whether a stream of the run ended without its Stop.
  bool hadDrop() const { return heal_.hadDrop(); }
  // Keep the journal entries read for the file.
  void KeepJournal() { keepJournal_ = true; }
  // The journal entries read since the last ClearJournal.
  const std::vector<VornJournalEntry>& journalRead() const { return journalRead_; }
  void ClearJournal() { journalRead_.clear(); }

  void Start();
  // Attached: whether the other program's run has ended.
  bool RunEnded() const { return stream_.RunEnded(); }
  // Takes what the device wrote since the last look and starts a stream
  // that ended again. Throws on a failed call, an overrun or a link that
  // stays down beyond the heal limit.
  void Look();
  void Stop() { stream_.Stop(); }
  // After the stop: the rest, up to the last packet.
  void TakeRest() { TakeNew(); }
  // Unmaps the ring: "" or why it failed.
  std::string RemoveBuffer() { return stream_.RemoveBuffer(); }

 private:
  void TakeNew();

  DeviceStream stream_;
  StreamHeal heal_;
  FrameBuffer frames_;
  TimeBase timeBase_;
  std::vector<VornJournalEntry> journalRead_;
  Clock::time_point start_;
  bool keepJournal_ = false;
  double backlog_ = 0;
};

}  // namespace vornctl
