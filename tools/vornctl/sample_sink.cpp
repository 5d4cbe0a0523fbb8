/*
 * Writes recorded frames as CSV or WAV and passes .h5 and .hdf5 names on to the HDF5 sink.
 * OpenSink picks the format from the final name and wraps the sink for a named file in a
 * PlacedSink, which passes the calls through and settles at the end which name the file gets.
 * Begin writes the header and must come first; Append and AddGap only collect bytes in memory, and
 * Flush puts them in the file as one block. Finish flushes and closes, Discard removes the file.
 */
#include "sample_sink.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "hdf5_sink.h"
#include "path_suffix.h"

namespace vornctl {

namespace {

// An output file written in whole blocks: unbuffered, so each block reaches
// the file in one write and a killed vornctl leaves no half block behind.
class BlockFile {
 public:
  explicit BlockFile(const std::string& path) : path_(path) {
    if (path == "-") {
      file_ = stdout;
      // Text already buffered for standard output has to leave before buffering is switched off
      // below, so that it stays ahead of the samples.
      std::fflush(stdout);
    } else {
      file_ = std::fopen(path.c_str(), "wb");
      if (file_ == nullptr) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~BlockFile() { Close(); }
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  void Write(const void* data, std::size_t size) {
    if (size == 0) return;
    if (std::fwrite(data, 1, size, file_) != size) {
      throw std::runtime_error(path_ == "-" ? std::string("writing to standard output failed (the reader went away?)")
                                            : "writing " + path_ + " failed: " + std::strerror(errno));
    }
  }
  // Patches bytes already written, then returns to the end of the file: without the second seek
  // the next Write would land on the samples. It needs a file that can seek, which WavSink has
  // because "-" opens as CSV.
  void WriteAt(long offset, const void* data, std::size_t size) {
    if (std::fseek(file_, offset, SEEK_SET) != 0) throw std::runtime_error("seeking in " + path_ + " failed");
    Write(data, size);
    if (std::fseek(file_, 0, SEEK_END) != 0) throw std::runtime_error("seeking in " + path_ + " failed");
  }
  void Close() {
    if (file_ == nullptr) return;
    std::FILE* file = file_;
    // Cleared before fclose, so a second Close, such as the destructor's after Finish, returns at
    // once even when the first one threw.
    file_ = nullptr;
    if (file == stdout) {
      // Standard output is not ours to close; it goes back to line buffering for whatever is
      // printed after the samples.
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      return;
    }
    if (std::fclose(file) != 0) throw std::runtime_error("writing " + path_ + " failed");
  }
  void Remove() {
    const bool named = path_ != "-";
    // A close that fails does not matter here, since the file is deleted next.
    try {
      Close();
    } catch (const std::exception&) {
    }
    if (named) std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// One text row per frame, built up in pending_ until a flush. Gap notes share that buffer, so each
// stands between the rows appended before and after it.
class CsvSink : public SampleSink {
 public:
  CsvSink(const std::string& path, bool volts) : file_(path), volts_(volts) {}

  void Begin(const RecordingInfo& info) override {
    width_ = info.channels.size();
    steps_ = info.voltsPerStep;
    // The times passed to Append hold one value per device for each frame; a recording that lists
    // no devices still has one.
    devices_ = info.devices.empty() ? 1 : info.devices.size();
    pending_ = "time_s";
    for (std::size_t c = 0; c < info.channels.size(); ++c) {
      pending_ += info.severalDevices() ? ",dev" + std::to_string(info.channelDevices[c]) + "_ch" : ",ch";
      pending_ += std::to_string(info.channels[c]);
    }
    // The first device's time is the leading time_s column, so only the others get a column here.
    // Devices 0 and 1 with one channel 0 each, named per device, give
    // "time_s,dev0_ch0,dev1_ch0,dev1_time_s,lost".
    for (std::size_t d = 1; d < info.devices.size(); ++d)
      pending_ += ",dev" + std::to_string(info.devices[d]) + "_time_s";
    pending_ += ",lost\n";
    WritePending();
  }
  // Rows carry finished times and are not rewritten, so SetRate has nothing to change here.
  bool NeedsRateFirst() const override { return true; }
  void SetRate(double, const std::string&) override {}
  void AddGap(const GapRecord& gap) override {
    char line[160];
    std::snprintf(line, sizeof line, "# gap: device %d, ", gap.device);
    pending_ += line;
    // Zero lost samples means the length is unknown, not that nothing was lost, so the line says
    // so instead of printing 0.
    if (gap.lostSamples > 0) {
      std::snprintf(line, sizeof line, "%llu samples (%llu packets) not recorded, ",
                    static_cast<unsigned long long>(gap.lostSamples), static_cast<unsigned long long>(gap.lostPackets));
    } else {
      std::snprintf(line, sizeof line, "samples not recorded (the stream was started again), ");
    }
    pending_ += line;
    std::snprintf(line, sizeof line, "%.6f s without samples: ", gap.seconds);
    // The cause is appended as a string and not formatted into line, so its length is not bound by
    // the 160 bytes.
    pending_ += line + gap.cause + "\n";
  }
  void Append(const std::int16_t* samples, const std::uint8_t* lost, const double* times, std::size_t frames) override {
    char field[48];
    for (std::size_t f = 0; f < frames; ++f, ++rows_) {
      // Times are interleaved by device and samples by channel. With two devices, frame 3 starts
      // its row with times[6] and ends it with times[7] before the lost flag.
      std::snprintf(field, sizeof field, "%.9f", times[f * devices_]);
      pending_ += field;
      for (std::size_t c = 0; c < width_; ++c) {
        const std::int16_t code = samples[f * width_ + c];
        if (volts_) {
          // Volts are the code times its channel's step: code 100 at a step of 0.001 is written as
          // 0.1. Begin must have been given a step for each channel.
          std::snprintf(field, sizeof field, ",%.9g", code * steps_[c]);
        } else {
          std::snprintf(field, sizeof field, ",%d", code);
        }
        pending_ += field;
      }
      for (std::size_t d = 1; d < devices_; ++d) {
        std::snprintf(field, sizeof field, ",%.9f", times[f * devices_ + d]);
        pending_ += field;
      }
      pending_ += lost[f] != 0 ? ",1\n" : ",0\n";
    }
  }
  void Flush(std::uint64_t) override { WritePending(); }
  void Finish(std::uint64_t lostPackets) override {
    Flush(lostPackets);
    file_.Close();
  }
  void Discard() override { file_.Remove(); }
  std::string Where() const override { return file_.path() == "-" ? "standard output" : file_.path(); }
  bool UsesStandardOutput() const override { return file_.path() == "-"; }

 private:
  void WritePending() {
    file_.Write(pending_.data(), pending_.size());
    pending_.clear();
  }

  BlockFile file_;
  bool volts_;
  std::size_t width_ = 0;
  std::vector<double> steps_;
  std::size_t devices_ = 1;
  std::uint64_t rows_ = 0;
  std::string pending_;
};

// 16-bit PCM behind a 44-byte header whose sizes and rate are rewritten at each flush, so the file
// can be read up to its last completed flush while the run goes on.
class WavSink : public SampleSink {
 public:
  explicit WavSink(const std::string& path) : file_(path) {}

  void Begin(const RecordingInfo& info) override {
    channels_ = static_cast<std::uint32_t>(info.channels.size());
    std::uint8_t header[44] = {};
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    Put(header + 16, 16, 4);  // format chunk size
    Put(header + 20, 1, 2);   // PCM
    Put(header + 22, channels_, 2);
    Put(header + 32, channels_ * 2, 2);  // bytes per frame
    Put(header + 34, 16, 2);             // bits per sample
    std::memcpy(header + 36, "data", 4);
    file_.Write(header, sizeof header);
    // Fills the fields left at zero above: no samples yet, and the rate of 1 until SetRate is
    // called. A rate set later reaches the header with the next flush.
    WriteSizes();
  }
  void SetRate(double framesPerSecond, const std::string&) override {
    rate_ = static_cast<std::uint32_t>(std::max(1.0, std::round(framesPerSecond)));
  }
  void Append(const std::int16_t* samples, const std::uint8_t*, const double*, std::size_t frames) override {
    const std::size_t count = frames * channels_;
    // The header's sizes are 32 bits wide and the first one counts 36 header bytes as well. With
    // two channels (4 bytes a frame) 1,073,741,814 frames still fit and one more does not. The
    // check comes before any byte is queued, so a block is taken whole or refused whole.
    if (dataBytes_ + pending_.size() + count * 2 > 0xFFFFFFFFull - 36) {
      throw std::runtime_error("a WAV file holds at most 4 GiB of samples: " + file_.path() +
                               " is full (record to .h5 or .csv for longer runs)");
    }
    for (std::size_t i = 0; i < count; ++i) {
      // WAV samples are little-endian whatever the host's byte order: -2 is 0xFFFE and is stored
      // as FE FF.
      const auto code = static_cast<std::uint16_t>(samples[i]);
      pending_.push_back(static_cast<std::uint8_t>(code & 0xFF));
      pending_.push_back(static_cast<std::uint8_t>(code >> 8));
    }
  }
  void Flush(std::uint64_t) override {
    // Samples go first, sizes after: if the program dies between the two, the header counts too
    // few bytes but none that are absent.
    file_.Write(pending_.data(), pending_.size());
    dataBytes_ += pending_.size();
    pending_.clear();
    WriteSizes();
  }
  void Finish(std::uint64_t lostPackets) override {
    Flush(lostPackets);
    file_.Close();
  }
  void Discard() override { file_.Remove(); }
  std::string Where() const override { return file_.path(); }

 private:
  static void Put(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
  }
  // The sizes and the rate in the header, for the samples written so far.
  void WriteSizes() {
    std::uint8_t riff[4], format[8], data[4];
    Put(riff, static_cast<std::uint32_t>(36 + dataBytes_), 4);
    Put(format, rate_, 4);
    // Bytes per second: 48000 Hz with two channels gives 192000.
    Put(format + 4, rate_ * channels_ * 2, 4);
    Put(data, static_cast<std::uint32_t>(dataBytes_), 4);
    file_.WriteAt(4, riff, 4);
    file_.WriteAt(24, format, 8);
    file_.WriteAt(40, data, 4);
  }

  BlockFile file_;
  std::uint32_t channels_ = 1;
  std::uint32_t rate_ = 1;
  std::uint64_t dataBytes_ = 0;
  std::vector<std::uint8_t> pending_;
};

// The placement of a named output: it writes to the inner sink's file (the
// final name, or NAME.partial beside an existing file), and at the end keeps
// that file under the final name only when a frame was recorded.
class PlacedSink : public SampleSink {
 public:
  PlacedSink(std::unique_ptr<SampleSink> inner, std::string path, std::string writing)
      : inner_(std::move(inner)), path_(std::move(path)), writing_(std::move(writing)) {}
  ~PlacedSink() override {
    // Left by an exception before anything was recorded: no file stays.
    if (!done_ && frames_ == 0) inner_->Discard();
  }

  // Calls are forwarded one by one, because SampleSink has defaults of its own for some of them:
  // one not overridden here would get that default, not the inner sink's answer.
  void Begin(const RecordingInfo& info) override { inner_->Begin(info); }
  bool NeedsRateFirst() const override { return inner_->NeedsRateFirst(); }
  void SetRate(double framesPerSecond, const std::string& method) override { inner_->SetRate(framesPerSecond, method); }
  void SetTimeOrigin(std::int64_t monotonicNs, std::int64_t utcNs) override {
    inner_->SetTimeOrigin(monotonicNs, utcNs);
  }
  void Append(const std::int16_t* samples, const std::uint8_t* lost, const double* times, std::size_t frames) override {
    inner_->Append(samples, lost, times, frames);
    // Counted only after the inner sink took the frames, so a run whose first Append throws still
    // counts as empty and leaves no file.
    frames_ += frames;
  }
  void AddGap(const GapRecord& gap) override { inner_->AddGap(gap); }
  bool KeepsJournal() const override { return inner_->KeepsJournal(); }
  void AddJournal(int device, const VornJournalEntry* entries, std::size_t count) override {
    inner_->AddJournal(device, entries, count);
  }
  void SetClocks(const std::vector<ClockRecord>& clocks) override { inner_->SetClocks(clocks); }
  void Flush(std::uint64_t lostPackets) override { inner_->Flush(lostPackets); }
  void Finish(std::uint64_t lostPackets) override {
    // An empty run removes only the file it was writing; an existing recording under the final
    // name stays as it was.
    if (frames_ == 0) {
      Discard();
      return;
    }
    done_ = true;
    inner_->Finish(lostPackets);
    if (writing_ == path_) return;
    std::error_code error;
    // The inner sink has finished by now, so a complete file takes the place of the old one. If
    // the run breaks off earlier with frames recorded, the old file is untouched and the new one
    // stays under its .partial name.
    std::filesystem::rename(writing_, path_, error);
    if (error) {
      throw std::runtime_error("cannot replace " + path_ + " with " + writing_ + ": " + error.message() +
                               "; the recording is in " + writing_);
    }
  }
  void Discard() override {
    done_ = true;
    inner_->Discard();
  }
  std::string Where() const override { return path_; }
  std::string WritingTo() const override { return writing_ == path_ ? "" : writing_; }
  bool Recorded() const override { return frames_ > 0; }
  bool Replaces() const override { return writing_ != path_; }

 private:
  std::unique_ptr<SampleSink> inner_;
  std::string path_;
  std::string writing_;
  std::uint64_t frames_ = 0;
  bool done_ = false;
};

// A sink of the format `path` names, writing to `writing` (path itself, or
// the name beside it that replaces it at the end).
std::unique_ptr<SampleSink> OpenSinkAt(const std::string& path, const std::string& writing, bool volts) {
  // The format follows the final name, since the name being written may end in .partial. Whatever
  // matches no suffix, "-" included, becomes CSV.
  if (HasSuffix(path, ".h5") || HasSuffix(path, ".hdf5")) return OpenHdf5Sink(writing);
  if (HasSuffix(path, ".wav")) return std::make_unique<WavSink>(writing);
  return std::make_unique<CsvSink>(writing, volts);
}

// Where a run that is to end as `path` writes while it goes.
std::string WritingPathFor(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // A status that cannot be read counts as no file here, which leaves it to opening the path to
  // report the trouble.
  if (!std::filesystem::exists(status)) return path;
  if (std::filesystem::is_directory(status)) throw std::runtime_error("cannot write " + path + ": it is a directory");
  if (!std::filesystem::is_regular_file(status)) {
    throw std::runtime_error("cannot write " + path + ": it is not a regular file");
  }
  // For run.csv that already exists this is run.csv.partial; a file left there by an earlier run
  // is overwritten.
  return path + ".partial";
}

}  // namespace

bool KnownOutputName(const std::string& path) {
  return path == "-" || HasSuffix(path, ".csv") || HasSuffix(path, ".wav") || HasSuffix(path, ".h5") ||
         HasSuffix(path, ".hdf5");
}

std::unique_ptr<SampleSink> OpenSink(const std::string& path, bool volts) {
  // Standard output has no name to settle, so it skips PlacedSink. WritingPathFor would also take
  // "-" for a file name and, if such a file existed, send the output to "-.partial".
  if (path == "-") return OpenSinkAt(path, path, volts);
  const std::string writing = WritingPathFor(path);
  return std::make_unique<PlacedSink>(OpenSinkAt(path, writing, volts), path, writing);
}

}  // namespace vornctl
