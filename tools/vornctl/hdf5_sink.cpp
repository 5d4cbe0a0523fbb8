/*
 * Writes a recording to one HDF5 file: samples, lost marks and times as datasets that grow by
 * rows, gaps, journal entries and clock fits as tables of compound rows, and the rest as
 * attributes of the root group. Begin makes the datasets, so it comes before Append and Flush.
 * Append writes its frames at once, while gaps, journal entries, clocks and the rate wait in
 * memory for Flush. Finish flushes and closes the file; Discard closes and deletes it.
 */
#include "hdf5_sink.h"

#include <hdf5.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "hdf5_id.h"

namespace vornctl {

namespace {

// Rows per chunk of the sample datasets. HDF5 needs a chunked layout for a dataset that can grow;
// with 8 channels a chunk of codes takes 8192 * 8 * 2 = 131072 bytes.
constexpr hsize_t kChunkFrames = 8192;

using hdf5::Id;
using hdf5::Require;

// The rows of the compound datasets, as they lie in memory.
struct GapRow {
  int32_t device;
  uint64_t frame, lostPackets, lostSamples;
  double seconds;
  int64_t fromNs, toNs;
  // HDF5 takes a variable-length text from memory as a char pointer. It stays null until Flush
  // points it at the text in gapCauses_.
  const char* cause;
};
// AddJournal fills this by position, so a change in the order of the fields must be made there
// too.
struct JournalRow {
  int32_t device;
  uint64_t sequence, counter;
  int64_t monotonicNs, utcNs;
  uint32_t ringPosition, zeroSamples, samples, lostPackets, ringLength, linkGeneration;
  uint16_t kind, reason;
};
// Filled by position in SetClocks, under the same rule.
struct ClockRow {
  int32_t device;
  uint64_t firstFrame;
  int64_t firstIndex, baseIndex, baseNs;
  double interceptNs, slopeNs, medianNs, p99Ns, maxNs;
  uint64_t points;
};

// Uses the member's own name as the name in the file, so it serves only where the two agree; the
// others call H5Tinsert with the file's spelling.
#define VORNCTL_FIELD(type, row, field, fieldType) H5Tinsert(type, #field, HOFFSET(row, field), fieldType)

// The caller owns the type returned and must close it; Begin hands it to an Id.
hid_t GapType() {
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(GapRow));
  const hid_t text = H5Tcopy(H5T_C_S1);
  // A variable length makes the member as large as a pointer, which is what GapRow::cause is.
  H5Tset_size(text, H5T_VARIABLE);
  H5Tset_cset(text, H5T_CSET_UTF8);
  VORNCTL_FIELD(type, GapRow, device, H5T_NATIVE_INT32);
  VORNCTL_FIELD(type, GapRow, frame, H5T_NATIVE_UINT64);
  H5Tinsert(type, "lost_packets", HOFFSET(GapRow, lostPackets), H5T_NATIVE_UINT64);
  H5Tinsert(type, "lost_samples", HOFFSET(GapRow, lostSamples), H5T_NATIVE_UINT64);
  VORNCTL_FIELD(type, GapRow, seconds, H5T_NATIVE_DOUBLE);
  H5Tinsert(type, "from_monotonic_ns", HOFFSET(GapRow, fromNs), H5T_NATIVE_INT64);
  H5Tinsert(type, "to_monotonic_ns", HOFFSET(GapRow, toNs), H5T_NATIVE_INT64);
  VORNCTL_FIELD(type, GapRow, cause, text);
  // The compound type keeps its own copy of the member type, so this one can go.
  H5Tclose(text);
  return type;
}

hid_t JournalType() {
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(JournalRow));
  VORNCTL_FIELD(type, JournalRow, device, H5T_NATIVE_INT32);
  VORNCTL_FIELD(type, JournalRow, sequence, H5T_NATIVE_UINT64);
  VORNCTL_FIELD(type, JournalRow, counter, H5T_NATIVE_UINT64);
  H5Tinsert(type, "monotonic_ns", HOFFSET(JournalRow, monotonicNs), H5T_NATIVE_INT64);
  H5Tinsert(type, "utc_ns", HOFFSET(JournalRow, utcNs), H5T_NATIVE_INT64);
  H5Tinsert(type, "ring_position", HOFFSET(JournalRow, ringPosition), H5T_NATIVE_UINT32);
  H5Tinsert(type, "zero_samples", HOFFSET(JournalRow, zeroSamples), H5T_NATIVE_UINT32);
  VORNCTL_FIELD(type, JournalRow, samples, H5T_NATIVE_UINT32);
  H5Tinsert(type, "lost_packets", HOFFSET(JournalRow, lostPackets), H5T_NATIVE_UINT32);
  H5Tinsert(type, "ring_length", HOFFSET(JournalRow, ringLength), H5T_NATIVE_UINT32);
  H5Tinsert(type, "link_generation", HOFFSET(JournalRow, linkGeneration), H5T_NATIVE_UINT32);
  VORNCTL_FIELD(type, JournalRow, kind, H5T_NATIVE_UINT16);
  VORNCTL_FIELD(type, JournalRow, reason, H5T_NATIVE_UINT16);
  return type;
}

hid_t ClockType() {
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(ClockRow));
  VORNCTL_FIELD(type, ClockRow, device, H5T_NATIVE_INT32);
  H5Tinsert(type, "first_frame", HOFFSET(ClockRow, firstFrame), H5T_NATIVE_UINT64);
  H5Tinsert(type, "first_index", HOFFSET(ClockRow, firstIndex), H5T_NATIVE_INT64);
  H5Tinsert(type, "base_index", HOFFSET(ClockRow, baseIndex), H5T_NATIVE_INT64);
  H5Tinsert(type, "base_ns", HOFFSET(ClockRow, baseNs), H5T_NATIVE_INT64);
  H5Tinsert(type, "intercept_ns", HOFFSET(ClockRow, interceptNs), H5T_NATIVE_DOUBLE);
  H5Tinsert(type, "slope_ns", HOFFSET(ClockRow, slopeNs), H5T_NATIVE_DOUBLE);
  H5Tinsert(type, "spread_median_ns", HOFFSET(ClockRow, medianNs), H5T_NATIVE_DOUBLE);
  H5Tinsert(type, "spread_p99_ns", HOFFSET(ClockRow, p99Ns), H5T_NATIVE_DOUBLE);
  H5Tinsert(type, "spread_max_ns", HOFFSET(ClockRow, maxNs), H5T_NATIVE_DOUBLE);
  VORNCTL_FIELD(type, ClockRow, points, H5T_NATIVE_UINT64);
  return type;
}

#undef VORNCTL_FIELD

class Hdf5Sink : public SampleSink {
 public:
  explicit Hdf5Sink(const std::string& path) : path_(path) {
    // The library's own error printing would go to standard error for
    // failures vornctl reports itself.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // H5F_ACC_TRUNC empties a file that already stands at the path.
    file_ = Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (!file_.valid()) throw std::runtime_error("cannot write " + path + ": the HDF5 file cannot be created there");
  }
  // Closes without a Flush: gaps and journal entries still in memory are not written, and the file
  // stays on disk.
  ~Hdf5Sink() override { CloseAll(); }

  void Begin(const RecordingInfo& info) override {
    // Set before the first MakeDataset, which takes width_ when given no width.
    width_ = info.channels.size();
    codes_ = MakeDataset("codes", H5T_STD_I16LE, 2);
    lost_ = MakeDataset("lost", H5T_STD_U8LE, 1);
    devices_ = info.devices.empty() ? 1 : info.devices.size();
    // One device gives a plain list of times; with several, each row holds one time per device.
    time_ = MakeDataset("time", H5T_IEEE_F64LE, devices_ > 1 ? 2 : 1, devices_);
    // The types stay open for the whole run, because WriteTable needs them again as the memory
    // types at each Flush.
    gapType_ = Id(GapType(), H5Tclose);
    journalType_ = Id(JournalType(), H5Tclose);
    clockType_ = Id(ClockType(), H5Tclose);
    gaps_ = MakeTable("gaps", gapType_.get(), 64);
    journal_ = MakeTable("journal", journalType_.get(), 4096);
    clocks_ = MakeTable("clocks", clockType_.get(), 16);
    StringAttribute("device_text", info.deviceText);
    StringAttribute("address", info.address);
    StringAttribute("family", info.family);
    if (info.severalDevices()) {
      // Several devices side by side: which device each column is from.
      NumberAttribute("device_numbers", H5T_NATIVE_INT, info.devices.data(), info.devices.size());
      NumberAttribute("channel_devices", H5T_NATIVE_INT, info.channelDevices.data(), info.channelDevices.size());
    } else {
      const long long number = info.number;
      NumberAttribute("device_number", H5T_NATIVE_LLONG, &number, 1, true);
    }
    // Copied into int so that the memory matches H5T_NATIVE_INT.
    std::vector<int> channels(info.channels.begin(), info.channels.end());
    NumberAttribute("channels", H5T_NATIVE_INT, channels.data(), channels.size());
    NumberAttribute("volts_per_step", H5T_NATIVE_DOUBLE, info.voltsPerStep.data(), info.voltsPerStep.size());
    StringAttribute("start_time", info.startUtc);
    StringAttribute("library_version", info.libraryVersion);
    StringAttribute("driver_version", info.driverVersion);
    StringAttribute("vornctl_version", info.toolVersion);
    SetRate(0, "not measured yet");
    // Puts the layout and the attributes into the file before the first frame arrives.
    Flush(0);
  }
  // Only remembered here; the next Flush writes it.
  void SetRate(double framesPerSecond, const std::string& method) override {
    rate_ = framesPerSecond;
    method_ = method;
  }
  // Written to the file's attributes at once; a second call overwrites the values.
  void SetTimeOrigin(std::int64_t monotonicNs, std::int64_t utcNs) override {
    const long long values[2] = {monotonicNs, utcNs};
    NumberAttribute("time_origin_monotonic_ns", H5T_NATIVE_LLONG, &values[0], 1, true);
    NumberAttribute("time_origin_utc_ns", H5T_NATIVE_LLONG, &values[1], 1, true);
  }
  // `samples` holds frames * width_ values, frame after frame, `lost` one per frame and `times`
  // frames * devices_.
  void Append(const std::int16_t* samples, const std::uint8_t* lost, const double* times, std::size_t frames) override {
    if (frames == 0) return;
    AppendRows(codes_, H5T_NATIVE_INT16, samples, frames, 2, width_);
    AppendRows(lost_, H5T_NATIVE_UINT8, lost, frames, 1, width_);
    AppendRows(time_, H5T_NATIVE_DOUBLE, times, frames, devices_ > 1 ? 2 : 1, devices_);
    // Advanced only after all three writes, since each of them starts at row frames_. That keeps
    // the datasets in step, row for row.
    frames_ += frames;
  }
  void AddGap(const GapRecord& gap) override {
    // The text is kept apart and the row gets no pointer yet, because a growing vector may move
    // its strings.
    gapCauses_.push_back(gap.cause);
    gapRows_.push_back(
        GapRow{gap.device, gap.frame, gap.lostPackets, gap.lostSamples, gap.seconds, gap.fromNs, gap.toNs, nullptr});
  }
  bool KeepsJournal() const override { return true; }
  // Copies the entries, so the caller may reuse its array.
  void AddJournal(int device, const VornJournalEntry* entries, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      const VornJournalEntry& e = entries[i];
      journalRows_.push_back(JournalRow{device, e.sequence, e.counter, e.monotonicNs, e.utcNs, e.ringPosition,
                                        e.zeroSamples, e.samples, e.lostPackets, e.ringLength, e.linkGeneration, e.kind,
                                        e.reason});
    }
  }
  void SetClocks(const std::vector<ClockRecord>& clocks) override {
    // Each call replaces the former set, unlike the gaps and journal entries, which add up.
    clockRows_.clear();
    for (const ClockRecord& c : clocks) {
      clockRows_.push_back(ClockRow{c.device, c.firstFrame, c.firstIndex, c.baseIndex, c.baseNs, c.interceptNs,
                                    c.slopeNs, c.medianNs, c.p99Ns, c.maxNs, c.points});
    }
  }
  // `lostPackets` replaces the attribute's former value, so it is a total and not an increase.
  void Flush(std::uint64_t lostPackets) override {
    if (!gapRows_.empty()) {
      // gapCauses_ no longer grows at this point, so the pointers hold until the write is done;
      // both vectors are cleared only after it.
      for (std::size_t i = 0; i < gapRows_.size(); ++i) gapRows_[i].cause = gapCauses_[i].c_str();
      // With 3 rows in the file and 2 waiting, this writes rows 3 and 4 and gapCount_ becomes 5.
      gapCount_ = WriteTable(gaps_, gapType_.get(), gapRows_.data(), gapRows_.size(), gapCount_);
      gapRows_.clear();
      gapCauses_.clear();
    }
    if (!journalRows_.empty()) {
      journalCount_ = WriteTable(journal_, journalType_.get(), journalRows_.data(), journalRows_.size(), journalCount_);
      journalRows_.clear();
    }
    // The clocks are fitted again at every flush: the dataset is rewritten.
    WriteTable(clocks_, clockType_.get(), clockRows_.data(), clockRows_.size(), 0);
    NumberAttribute("sample_rate", H5T_NATIVE_DOUBLE, &rate_, 1, true);
    // The method changes at most twice in a run (not yet measured, too
    // short to measure after the burst, measured): written when it does.
    if (method_ != writtenMethod_) {
      StringAttribute("sample_rate_method", method_);
      writtenMethod_ = method_;
    }
    const unsigned long long lost = lostPackets;
    NumberAttribute("lost_packets", H5T_NATIVE_ULLONG, &lost, 1, true);
    Require(H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) >= 0, "flush");
  }
  void Finish(std::uint64_t lostPackets) override {
    Flush(lostPackets);
    // By default HDF5 keeps a file open while objects in it are open, so the sets and types go
    // first.
    CloseSets();
    const hid_t file = file_.get();
    // Closed by hand because Id::Reset ignores the result, and a failure here has to reach the
    // caller.
    Require(H5Fclose(file) >= 0, "close");
    file_ = Id();
  }
  void Discard() override {
    // Closed before it is removed; the result of the removal is ignored.
    CloseAll();
    std::remove(path_.c_str());
  }
  std::string Where() const override { return path_; }

 private:
  void CloseSets() {
    // Reset leaves each Id invalid, so a second call does nothing.
    for (Id* id : {&codes_, &lost_, &time_, &gaps_, &journal_, &clocks_, &gapType_, &journalType_, &clockType_})
      id->Reset();
  }
  void CloseAll() {
    CloseSets();
    file_.Reset();
  }

  // Makes an empty dataset that can grow in rows but not in columns. `type` is the type in the
  // file; the type in memory is named at each write. A width of 0 stands for width_.
  Id MakeDataset(const char* name, hid_t type, int rank, hsize_t width = 0) {
    if (width == 0) width = width_;
    // With rank 1 only the first entry of each array counts. With rank 2 and 8 channels the shape
    // starts as 0 x 8, in chunks of 8192 x 8.
    const hsize_t dims[2] = {0, width};
    const hsize_t max[2] = {H5S_UNLIMITED, width};
    const hsize_t chunk[2] = {kChunkFrames, width};
    Id space(H5Screate_simple(rank, dims, max), H5Sclose);
    Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    Require(space.valid() && properties.valid() && H5Pset_chunk(properties.get(), rank, chunk) >= 0,
            std::string("dataset ") + name);
    Id set(H5Dcreate2(file_.get(), name, type, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT), H5Dclose);
    Require(set.valid(), std::string("dataset ") + name);
    return set;
  }

  // A one-dimensional dataset of compound rows, chunked, grown as rows come.
  Id MakeTable(const char* name, hid_t type, hsize_t chunkRows) {
    const hsize_t dims[1] = {0};
    const hsize_t max[1] = {H5S_UNLIMITED};
    Id space(H5Screate_simple(1, dims, max), H5Sclose);
    Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    Require(space.valid() && properties.valid() && H5Pset_chunk(properties.get(), 1, &chunkRows) >= 0,
            std::string("dataset ") + name);
    Id set(H5Dcreate2(file_.get(), name, type, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT), H5Dclose);
    Require(set.valid(), std::string("dataset ") + name);
    return set;
  }
  // Writes `count` rows from row `at` on, the dataset then ending after
  // them; answers its new length.
  hsize_t WriteTable(const Id& set, hid_t type, const void* rows, std::size_t count, hsize_t at) {
    const hsize_t size[1] = {at + count};
    // This can shrink the dataset as well: 2 clocks written at row 0 over 3 older ones leave 2
    // rows.
    Require(H5Dset_extent(set.get(), size) >= 0, "extent");
    // Comes after the extent is set, so no rows at row 0 empties the table.
    if (count == 0) return at;
    // Fetched after the resize, as a dataspace taken earlier would still have the old size and the
    // selection would lie outside it.
    Id space(H5Dget_space(set.get()), H5Sclose);
    const hsize_t start[1] = {at};
    const hsize_t n[1] = {count};
    Require(space.valid() && H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, n, nullptr) >= 0,
            "selection");
    Id memory(H5Screate_simple(1, n, nullptr), H5Sclose);
    Require(memory.valid() && H5Dwrite(set.get(), type, memory.get(), space.get(), H5P_DEFAULT, rows) >= 0, "rows");
    return at + count;
  }

  // Adds rows at the end of a sample dataset. With frames_ at 100 and 20 new frames it grows to
  // 120 rows and fills rows 100 to 119. It leaves frames_ alone, so that the next dataset starts
  // at the same row.
  void AppendRows(const Id& set, hid_t memoryType, const void* data, std::size_t frames, int rank, hsize_t width) {
    const hsize_t size[2] = {frames_ + frames, width};
    Require(H5Dset_extent(set.get(), size) >= 0, "extent");
    Id space(H5Dget_space(set.get()), H5Sclose);
    const hsize_t start[2] = {frames_, 0};
    const hsize_t count[2] = {frames, width};
    Require(space.valid() && H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0,
            "selection");
    // Describes the caller's array as one dense block of the same shape as the selection.
    Id memory(H5Screate_simple(rank, count, nullptr), H5Sclose);
    Require(memory.valid() && H5Dwrite(set.get(), memoryType, memory.get(), space.get(), H5P_DEFAULT, data) >= 0,
            "samples");
  }

  // Writes an attribute of the root group, made on first use.
  Id Attribute(const char* name, hid_t fileType, hid_t space) {
    // An attribute that exists keeps the type and shape of its first write, so later writes under
    // a name must bring the same type and count.
    if (H5Aexists(file_.get(), name) > 0) return Id(H5Aopen(file_.get(), name, H5P_DEFAULT), H5Aclose);
    return Id(H5Acreate2(file_.get(), name, fileType, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  }
  // A UTF-8 text of variable length (h5py reads it as str).
  void StringAttribute(const char* name, const std::string& value) {
    Id type(H5Tcopy(H5T_C_S1), H5Tclose);
    Require(type.valid() && H5Tset_size(type.get(), H5T_VARIABLE) >= 0 && H5Tset_cset(type.get(), H5T_CSET_UTF8) >= 0,
            name);
    Id space(H5Screate(H5S_SCALAR), H5Sclose);
    Id attribute = Attribute(name, type.get(), space.get());
    const char* text = value.c_str();
    // For a variable-length text HDF5 wants the address of the pointer, not the pointer itself.
    Require(attribute.valid() && H5Awrite(attribute.get(), type.get(), &text) >= 0, name);
  }
  // `type` serves both in the file and in memory. With `scalar` the attribute is a single value
  // instead of a list of one, and `count` is not used.
  void NumberAttribute(const char* name, hid_t type, const void* values, std::size_t count, bool scalar = false) {
    const hsize_t dims[1] = {count};
    Id space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, dims, nullptr), H5Sclose);
    Id attribute = Attribute(name, type, space.get());
    Require(attribute.valid() && H5Awrite(attribute.get(), type, values) >= 0, name);
  }

  std::string path_;
  Id file_;
  Id codes_;
  Id lost_;
  Id time_;
  Id gaps_, journal_, clocks_;
  Id gapType_, journalType_, clockType_;
  // Waiting for the next Flush; gapCauses_ holds the text of the row at the same index.
  std::vector<GapRow> gapRows_;
  std::vector<std::string> gapCauses_;
  std::vector<JournalRow> journalRows_;
  std::vector<ClockRow> clockRows_;
  // Rows already in the file, which is also where the next ones go.
  hsize_t gapCount_ = 0, journalCount_ = 0;
  hsize_t devices_ = 1;
  hsize_t width_ = 1;
  // Frames in the file, shared by codes, lost and time.
  hsize_t frames_ = 0;
  double rate_ = 0;
  std::string method_;
  std::string writtenMethod_;
};

}  // namespace

// Throws when the file cannot be created, so a sink that is returned has its file open.
std::unique_ptr<SampleSink> OpenHdf5Sink(const std::string& path) { return std::make_unique<Hdf5Sink>(path); }

bool HasHdf5() { return true; }

}  // namespace vornctl
