// Where a recording goes while it runs: a CSV file or standard output, a WAV
// file, or (Linux) an HDF5 file. The output is opened, and so checked,
// before the device is touched; frames are appended as they come and each
// Flush leaves a valid, readable file of everything appended so far, so a
// run that is interrupted, fails or is killed keeps what it flushed.
//
// An existing file is never lost to a run that records nothing: a new name
// is written in place, but over an existing file the run writes FILE.partial
// beside it and renames that into place when it ends having recorded at least
// one frame. A run that ends with nothing recorded removes what it wrote, so
// an existing FILE stays as it was and a new one is not made. A killed run
// (no chance to rename) leaves FILE as it was and FILE.partial valid up to
// its last flush.
//
// CSV: a header "time_s,ch<k>,...,lost" (with several devices, the columns
// are "dev<n>_ch<k>": channel k of device n, and each device after the first
// has its own "dev<n>_time_s" before `lost`) and one row per frame: the
// frame's host time in seconds from the first frame's, on its device's
// stream clock, each enabled channel's signed 16-bit code (or, with --volts,
// the value in volts: code x the channel's step), and 1 in `lost` when the
// frame holds samples the library wrote as zeros for a lost packet, else 0.
// A gap (samples the device took that are not in the file: a jump beyond the
// library's fill limit, a dropped link) is a line "# gap: ..." before the
// first row after it, with its device, length, duration and cause.
// WAV: 16-bit PCM of the codes, one WAV channel per enabled channel, at the
// measured frame rate rounded to whole hertz (a WAV file has no place for
// the lost marks, the gaps or the times).
// HDF5: see hdf5_sink.h.
#pragma once

#include <vorn/vorn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vornctl {

// What a file says about its recording besides the samples.
struct RecordingInfo {
  std::string family;               // "4848" or "osc"
  int number = 0;                   // the device number (of several: the first)
  std::vector<int> devices;         // the device numbers, in the order of their channels
  std::string deviceText;           // the device's own text (of several: each, joined by "; ")
  std::string address;              // "00:A0:B0:C0:D0:E1", or empty when unknown (of several: as the texts)
  std::vector<int> channels;        // the channel numbers, in frame order
  std::vector<int> channelDevices;  // the device number of each channel
  std::vector<double> voltsPerStep;
  std::string startUtc;        // ISO 8601, e.g. 2026-12-24T23:20:01.125Z
  std::string libraryVersion;  // the library's version, the project's (1.0.0)
  std::string driverVersion;   // the library's driver text in the record ("Driver BTH ... version 4.0.11")
  std::string toolVersion;     // vornctl's version

  bool severalDevices() const { return devices.size() > 1; }
};

// Samples a device took that are not in the file, before frame `frame`.
struct GapRecord {
  int device = 0;
  std::uint64_t frame = 0;        // the file's first frame after the gap
  std::uint64_t lostPackets = 0;  // 0: unknown (the stream was started again)
  std::uint64_t lostSamples = 0;  // the device's samples (of all its channels) the gap spans; 0: unknown
  double seconds = 0;             // host time from the last arrival before it to the first after it
  std::int64_t fromNs = 0;        // those arrivals, host monotonic ns
  std::int64_t toNs = 0;
  std::string cause;
};

// One stream's fitted clock (a device has one per Start of the run): the
// host time of device sample index i is baseNs + interceptNs + slopeNs *
// (i - baseIndex) (monotonic ns; index 0 is the stream's first sample), and
// the frames from firstFrame on are of that stream.
struct ClockRecord {
  int device = 0;
  std::uint64_t firstFrame = 0;
  std::int64_t firstIndex = 0;  // the device index of the sample of firstFrame's first
  std::int64_t baseIndex = 0;
  std::int64_t baseNs = 0;
  double interceptNs = 0, slopeNs = 0;
  double medianNs = 0, p99Ns = 0, maxNs = 0;  // the arrivals' spread above the line
  std::uint64_t points = 0;
};

class SampleSink {
 public:
  virtual ~SampleSink() = default;

  // What comes before the samples.
  virtual void Begin(const RecordingInfo& info) = 0;
  // Whether the rate must be known before the first frame (a time column).
  virtual bool NeedsRateFirst() const { return false; }
  // Frames per second per channel and how it was obtained: set once before
  // the first frame where NeedsRateFirst, else refreshed at every flush.
  virtual void SetRate(double framesPerSecond, const std::string& method) = 0;
  // The host time that is time 0 of the file (monotonic and UTC, ns): set
  // once, before the first frame.
  virtual void SetTimeOrigin(std::int64_t, std::int64_t) {}
  // Appends `frames` whole frames (channel by channel), their lost marks and
  // their times: one per device and frame (frame by frame), in seconds from
  // the origin.
  virtual void Append(const std::int16_t* samples, const std::uint8_t* lost, const double* times,
                      std::size_t frames) = 0;
  // A gap before the next frame appended.
  virtual void AddGap(const GapRecord&) {}
  // Whether the file keeps the journal (AddJournal is then called).
  virtual bool KeepsJournal() const { return false; }
  // Journal entries of device `device` as the run read them.
  virtual void AddJournal(int, const VornJournalEntry*, std::size_t) {}
  // Every stream clock of the run as fitted so far (replaces the last).
  virtual void SetClocks(const std::vector<ClockRecord>&) {}
  // Makes the file valid and readable up to the last frame appended.
  virtual void Flush(std::uint64_t lostPackets) = 0;
  // The last flush; the file is complete.
  virtual void Finish(std::uint64_t lostPackets) = 0;
  // The run ended before it recorded anything: removes the file.
  virtual void Discard() = 0;
  // The file's path, or "standard output".
  virtual std::string Where() const = 0;
  // The file written while the run goes, when it is not Where() (FILE.partial
  // beside an existing FILE); else empty.
  virtual std::string WritingTo() const { return ""; }
  // Whether Finish kept a file: at least one frame was appended.
  virtual bool Recorded() const { return true; }
  // Whether Where() named a file before the run.
  virtual bool Replaces() const { return false; }
  // Whether the messages of the run must keep off standard output.
  virtual bool UsesStandardOutput() const { return false; }
};

// Whether `path` names an output vornctl can write: "-" (CSV to standard
// output) or a name ending in .csv, .wav, .h5 or .hdf5.
bool KnownOutputName(const std::string& path);

// Opens the output `path` names with `volts` for CSV: a new file, or
// PATH.partial beside an existing regular file (see above). Throws
// std::runtime_error when it cannot be written or names a directory.
std::unique_ptr<SampleSink> OpenSink(const std::string& path, bool volts);

}  // namespace vornctl
