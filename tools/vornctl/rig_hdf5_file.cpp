/*
 * Writes a rig's recording into one new HDF5 file, with a group for each name given to AddGroup
 * and a clock_probes group holding a dataset per host. AddGroup creates a group's datasets and
 * first attributes and hands back the object through which frames, lost ranges and arrivals are
 * appended. Those appends and the clock probes go through the same growing-dataset class, which
 * tracks its own next free row. HDF5 handles are held in Id objects together with the function
 * that closes them, and everything inside the file has to be closed before the file itself.
 */
#include "rig_hdf5_file.h"

#include <hdf5.h>

#include <map>
#include <stdexcept>

#include "hdf5_id.h"

namespace vornctl {

namespace {

// Chunk lengths in rows. With 8 channels a chunk of codes is 8192 * 8 * 2 bytes = 128 KiB; the
// smaller length is for tables that grow one row at a time, where 256 rows of three 64-bit numbers
// take 6 KiB.
constexpr hsize_t kChunkRows = 8192;
constexpr hsize_t kSmallChunkRows = 256;

using hdf5::Id;
using hdf5::Require;

// A dataset of rows growing at the end: (rows) or (rows, width).
class Rows {
 public:
  Rows() = default;
  Rows(hid_t where, const char* name, hid_t fileType, hid_t memoryType, hsize_t width, bool vector, hsize_t chunk)
      : memoryType_(memoryType), width_(width), rank_(vector ? 1 : 2) {
    // A vector has rank 1 and HDF5 then reads just the first entry of each array, so the same
    // arrays serve both shapes. The dataset starts with no rows; its unlimited first dimension is
    // possible only with a chunked layout.
    const hsize_t dims[2] = {0, width};
    const hsize_t max[2] = {H5S_UNLIMITED, width};
    const hsize_t chunks[2] = {chunk, width};
    Id space(H5Screate_simple(rank_, dims, max), H5Sclose);
    Id properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    Require(space.valid() && properties.valid() && H5Pset_chunk(properties.get(), rank_, chunks) >= 0,
            std::string("dataset ") + name);
    set_ = Id(H5Dcreate2(where, name, fileType, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT), H5Dclose);
    Require(set_.valid(), std::string("dataset ") + name);
  }
  // `data` must hold rows * width values of the memory type. The dataset is extended first and its
  // dataspace fetched afterwards, since a space taken earlier would still have the old size. With
  // 8192 rows present, appending 100 sets the extent to 8292 and writes 100 rows starting at row
  // 8192.
  void Append(const void* data, hsize_t rows) {
    if (rows == 0) return;
    const hsize_t size[2] = {rows_ + rows, width_};
    Require(H5Dset_extent(set_.get(), size) >= 0, "extent");
    Id space(H5Dget_space(set_.get()), H5Sclose);
    const hsize_t start[2] = {rows_, 0};
    const hsize_t count[2] = {rows, width_};
    Require(space.valid() && H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0,
            "selection");
    Id memory(H5Screate_simple(rank_, count, nullptr), H5Sclose);
    Require(memory.valid() && H5Dwrite(set_.get(), memoryType_, memory.get(), space.get(), H5P_DEFAULT, data) >= 0,
            "rows");
    // Moves on only after the write, so it stays the index of the next free row.
    rows_ += rows;
  }

 private:
  Id set_;
  hid_t memoryType_ = 0;
  hsize_t width_ = 1;
  int rank_ = 2;
  hsize_t rows_ = 0;
};

// H5Acreate2 fails on a name that exists, so an earlier attribute is deleted first; this is what
// lets a value be set again later, even with another type or size. The Id returned may be invalid,
// and the callers check it.
Id Attribute(hid_t where, const char* name, hid_t fileType, hid_t space) {
  if (H5Aexists(where, name) > 0) H5Adelete(where, name);
  return Id(H5Acreate2(where, name, fileType, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
}

void TextAttribute(hid_t where, const char* name, const std::string& value) {
  Id type(H5Tcopy(H5T_C_S1), H5Tclose);
  Require(type.valid() && H5Tset_size(type.get(), H5T_VARIABLE) >= 0 && H5Tset_cset(type.get(), H5T_CSET_UTF8) >= 0,
          name);
  Id space(H5Screate(H5S_SCALAR), H5Sclose);
  Id attribute = Attribute(where, name, type.get(), space.get());
  // For a variable-length string H5Awrite expects the address of a char pointer, not the
  // characters, hence `&text` below.
  const char* text = value.c_str();
  Require(attribute.valid() && H5Awrite(attribute.get(), type.get(), &text) >= 0, name);
}

// `type` describes both the values in memory and the attribute in the file. A scalar attribute
// takes one value; otherwise it is an array of `count` values, even when that is 1.
void NumbersAttribute(hid_t where, const char* name, hid_t type, const void* values, std::size_t count, bool scalar) {
  const hsize_t dims[1] = {count};
  Id space(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, dims, nullptr), H5Sclose);
  Id attribute = Attribute(where, name, type, space.get());
  Require(attribute.valid() && H5Awrite(attribute.get(), type, values) >= 0, name);
}

class DeviceGroup : public RigHdf5File::Group {
 public:
  DeviceGroup(hid_t file, const std::string& name, const vorn::rig::DeviceDescription& d) {
    // Creation fails if the file already has something of this name, so each run of a device needs
    // a name of its own.
    group_ = Id(H5Gcreate2(file, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    Require(group_.valid(), "group " + name);
    // A description without channels fails at the next line, because HDF5 refuses a chunk
    // dimension of 0.
    const hsize_t width = d.channels.size();
    codes_ = Rows(group_.get(), "codes", H5T_STD_I16LE, H5T_NATIVE_INT16, width, false, kChunkRows);
    lost_ = Rows(group_.get(), "lost", H5T_STD_U8LE, H5T_NATIVE_UINT8, 1, true, kChunkRows);
    ranges_ = Rows(group_.get(), "lost_ranges", H5T_STD_U64LE, H5T_NATIVE_UINT64, 3, false, kSmallChunkRows);
    arrivals_ = Rows(group_.get(), "arrival_times", H5T_STD_I64LE, H5T_NATIVE_INT64, 3, false, kSmallChunkRows);
    const hid_t g = group_.get();
    TextAttribute(g, "device_text", d.deviceText);
    TextAttribute(g, "address", d.address);
    TextAttribute(g, "family", d.family);
    const long long number = d.deviceNumber;
    NumbersAttribute(g, "device_number", H5T_NATIVE_LLONG, &number, 1, true);
    NumbersAttribute(g, "channels", H5T_NATIVE_INT, d.channels.data(), d.channels.size(), false);
    NumbersAttribute(g, "volts_per_step", H5T_NATIVE_DOUBLE, d.voltsPerStep.data(), d.voltsPerStep.size(), false);
    TextAttribute(g, "start_time", d.startTime);
    TextAttribute(g, "library_version", d.libraryVersion);
    TextAttribute(g, "vornctl_version", d.toolVersion);
    TextAttribute(g, "host", d.host);
    TextAttribute(g, "device", d.device);
    SetCount("run_id", d.runId);
    // Starting values, replaced when the setters are called again with the same names; until then
    // a reader finds the attributes present with 0.
    SetNumber("sample_rate", 0);
    SetText("sample_rate_method", "the publisher's stream clock: a least-squares fit of the packets' arrival");
    SetCount("lost_packets", 0);
  }

  // `codes` holds the channels of one frame after another, `lost` one flag per frame: 100 frames
  // of 8 channels are 800 codes and 100 flags. Both grow by the same number of rows, so row i of
  // one belongs to row i of the other.
  void AppendFrames(const std::int16_t* codes, const std::uint8_t* lost, std::size_t frames) override {
    codes_.Append(codes, frames);
    lost_.Append(lost, frames);
  }
  void AppendLostRange(std::uint64_t first, std::uint64_t count, std::uint64_t cause) override {
    const std::uint64_t row[3] = {first, count, cause};
    ranges_.Append(row, 1);
  }
  void AppendArrival(std::int64_t sample, std::int64_t hostNs, std::int64_t localNs) override {
    const std::int64_t row[3] = {sample, hostNs, localNs};
    arrivals_.Append(row, 1);
  }
  void SetNumber(const char* name, double value) override {
    NumbersAttribute(group_.get(), name, H5T_NATIVE_DOUBLE, &value, 1, true);
  }
  void SetCount(const char* name, std::uint64_t value) override {
    const unsigned long long v = value;
    NumbersAttribute(group_.get(), name, H5T_NATIVE_ULLONG, &v, 1, true);
  }
  void SetText(const char* name, const std::string& value) override { TextAttribute(group_.get(), name, value); }

 private:
  Id group_;
  Rows codes_, lost_, ranges_, arrivals_;
};

}  // namespace

// Members are destroyed in reverse order, so the file, declared first, is closed last. Keep it
// first.
struct RigHdf5File::State {
  Id file;
  Id probes;
  std::map<std::string, std::unique_ptr<DeviceGroup>> groups;
  std::map<std::string, Rows> probeRows;
};

RigHdf5File::RigHdf5File(const std::string& path) : state_(std::make_unique<State>()), path_(path) {
  // Stops HDF5 from printing its error stack; failures are reported through the checks here
  // instead. The setting belongs to the library's default error stack, not to this object.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // H5F_ACC_EXCL makes creation fail when the path exists, so an earlier recording is never
  // overwritten.
  state_->file = Id(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
  if (!state_->file.valid()) {
    throw std::runtime_error("cannot write " + path + ": the HDF5 file cannot be created there (or it exists)");
  }
  state_->probes = Id(H5Gcreate2(state_->file.get(), "clock_probes", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  Require(state_->probes.valid(), "group clock_probes");
}

// Checks nothing: a caller who wants to know whether the last data reached the file has to call
// Close.
RigHdf5File::~RigHdf5File() {
  if (state_) {
    state_->groups.clear();
    state_->probeRows.clear();
  }
}

RigHdf5File::Group& RigHdf5File::AddGroup(const std::string& name, const vorn::rig::DeviceDescription& description) {
  auto group = std::make_unique<DeviceGroup>(state_->file.get(), name, description);
  // The map owns the group through a pointer, so this reference stays good as more groups are
  // added, until Close or the destructor clears the map.
  DeviceGroup& kept = *group;
  state_->groups[name] = std::move(group);
  return kept;
}

// A host's dataset is made at its first probe and named after the host, so a `/` in the name would
// be read by HDF5 as a path.
void RigHdf5File::AddClockProbe(const std::string& host, const std::int64_t row[4]) {
  auto it = state_->probeRows.find(host);
  if (it == state_->probeRows.end()) {
    it = state_->probeRows
             .emplace(host, Rows(state_->probes.get(), host.c_str(), H5T_STD_I64LE, H5T_NATIVE_INT64, 4, false,
                                 kSmallChunkRows))
             .first;
  }
  it->second.Append(row, 1);
}

// HDF5 may hold chunks and metadata in memory until a flush or close. The file must still be open.
void RigHdf5File::Flush() { Require(H5Fflush(state_->file.get(), H5F_SCOPE_GLOBAL) >= 0, "flush"); }

// A second call does nothing. The flush comes first, while a failure can still be reported; then
// the datasets and groups are released before the file, because HDF5 by default keeps a file open
// as long as an object in it is open. References from AddGroup are dead afterwards.
void RigHdf5File::Close() {
  if (!state_->file.valid()) return;
  Flush();
  state_->groups.clear();
  state_->probeRows.clear();
  state_->probes.Reset();
  state_->file.Reset();
}

}  // namespace vornctl
