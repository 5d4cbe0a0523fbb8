// One device's input stream as vornctl reads it, for `acquire`, `monitor`
// and `view` alike: the device configured for vornctl's own run (PutInfo, and
// BufferSize for a ring of a chosen length) or, attached, followed as another
// program configured it; its input ring mapped (Buffer) and followed by the
// acquisition journal (ring_reader.h); the input started and stopped; the
// ring unmapped again (RemBuffer).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "device_session.h"
#include "journal_cursor.h"
#include "ring_reader.h"

namespace vornctl {

// Block size vornctl configures: packets of the device's size per block.
inline constexpr std::uint16_t kPacketsPerBlock = 4;

// The record of an open device that is about to be configured for a run of
// vornctl's own: throws when the device acquires already (for another
// program: its configuration is not vornctl's to change) and, with `mask`,
// when the mask names a channel the device does not have.
DeviceData RecordToConfigure(const DeviceSession& session, std::optional<std::uint32_t> mask);

// The record of an open device that vornctl is to follow read-only: throws
// unless it acquires.
DeviceData RecordToAttach(const DeviceSession& session);

// Samples to drop at the start of an attached run so that its first frame
// starts at the run's channel 0: `samplesWritten` since that run's start.
std::size_t SamplesToFrameStart(std::uint64_t samplesWritten, std::size_t channels);

struct StreamSettings {
  std::optional<std::uint32_t> mask;         // the input channels; nothing: the device's own
  std::optional<std::uint32_t> ringSamples;  // the ring's length; nothing: the whole mapping
  bool attach = false;                       // follow another program's running acquisition, read-only
};

class DeviceStream {
 public:
  // Configures the device (PutInfo, BufferSize), or checks that it acquires
  // when attached, and maps its ring (Buffer). Says so on `out` (nothing
  // when null), each line after `prefix`. Throws on a failed call.
  DeviceStream(const DeviceSession& session, const StreamSettings& settings, const std::string& prefix, std::FILE* out);

  const DeviceSession& session() const { return session_; }
  // The record as of the last look (before the first: as mapped).
  const DeviceData& record() const { return record_; }
  const std::vector<int>& channels() const { return channels_; }
  const std::vector<double>& resolutions() const { return resolutions_; }
  bool attached() const { return attach_; }
  // Attached: the samples before the first that begins a frame (the run's
  // channel 0); 0 for a run of vornctl's own.
  std::size_t samplesToFrameStart() const { return samplesToFrameStart_; }
  RingReader& reader() { return *reader_; }
  const RingReader& reader() const { return *reader_; }

  // Starts the input, the journal read from now on; attached, nothing.
  void Start();
  // The record, then the samples of the journal's entries since the last
  // look, in block(): the entries read. Throws on a failed call or an
  // overrun.
  const std::vector<VornJournalEntry>& Look();
  const SampleBlock& block() const { return block_; }
  // The journal's entries since the last look, for a caller that takes them
  // into reader() itself and reads the device's state its own way (the view
  // goes on through a dropped link). Throws on a failed call.
  const std::vector<VornJournalEntry>& ReadJournal() { return journal_.ReadNew(); }
  // Attached: whether the other program's run has ended, by the last look.
  bool RunEnded() const { return attach_ && record_.adcRunning == 0; }
  // The run's own Stop (attached: only the reader is told). Throws
  // CallFailed.
  void Stop();
  // Unmaps the ring: "" or why it failed.
  std::string RemoveBuffer();

 private:
  void MapRing(std::optional<std::uint32_t> ringSamples, const std::string& prefix, std::FILE* out);
  void FollowRunningStream();

  const DeviceSession& session_;
  DeviceData record_;
  bool attach_;
  std::vector<int> channels_;
  std::vector<double> resolutions_;
  JournalCursor journal_;
  std::optional<RingReader> reader_;
  std::uint32_t mappedView_ = 0;  // the ring's address in this process, as Buffer answered
  std::size_t samplesToFrameStart_ = 0;
  std::optional<DeviceRun> run_;
  SampleBlock block_;
};

}  // namespace vornctl
